// End-to-end run of the interface's box client, box store and box scan in the real console: WebKitWebDriver
// drives the embedded pages, whose box requests go through the console's relays to simulated boxes. Run under
//   dbus-run-session -- xvfb-run -a node boxes_e2e.mjs --console <binary> --sim <sim.mjs> --out <folder> [--driver D]
// Everything talks to loopback only; the boxes listen on a port no other test uses.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './loopback.mjs';
import { cliArgs, privateHomeEnv, startSim, Tally } from './run_support.mjs';
import { Driver, sleep } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const DRIVER = args.driver || 'WebKitWebDriver';

const tally = new Tally();
const check = tally.check;

// How many back-off steps (20, 40, 80, then 120 s each), counted from step `from`, end within `clockMs`.
function listsWithin(clockMs, from) {
  let n = 0;
  for (let step = from, at = 0; ; step += 1) {
    at += Math.min(20000 * 2 ** (step - 1), 120000);
    if (at > clockMs) return n;
    n += 1;
  }
}

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-boxes-e2e-'));
  const sim = await startSim(path.resolve(args.sim));
  const member = await sim.call('POST', '/member', {});
  const apiPort = await freePort();
  const boxes = [];
  for (let i = 0; i < 4; i += 1) boxes.push(await sim.call('POST', '/boxes', { apiPort, agent: false, model: i === 0 ? 'p1-sim' : 'c1-sim' }));
  const [b1, b2, b3, b4] = boxes;
  const android = (b, body) => sim.call('POST', `/boxes/${b.ip}/android`, body);
  const log = async (b) => sim.call('GET', `/boxes/${b.ip}/requests`);
  const route = (b, body) => sim.call('POST', `/boxes/${b.ip}/routes`, body);
  // The box merges knobs into a route's earlier ones: a case that needs only its own clears the route first.
  const routeOnly = async (b, body) => {
    await route(b, { path: body.path });
    return route(b, body);
  };
  await android(b1, { op: 'add', instances: [{ name: 'one', indexNum: 1 }, { name: 'two', indexNum: 1, status: 'exited' }, { name: 'three', indexNum: 2 }] });

  const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
  const d = new Driver(await freePort());
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const hash = () => d.exec('return location.hash');
  const go = (h) => d.exec('location.hash = arguments[0]', h);
  const text = () => d.exec('return document.body.innerText');
  const waitText = (what, want, ms = 10000) => d.waitFor(what, async () => ((await text()).includes(want) ? true : null), ms).catch((e) => String(e));
  // Runs page code with `B` = the automation hooks of the box client and store.
  const page = async (body, ...a) => {
    const r = await d.run(`const B = window.__vornaleBoxes; ${body}`, ...a);
    if (r.err !== undefined) throw new Error(r.err);
    return r.ok;
  };
  const attempt = (body, ...a) => d.run(`const B = window.__vornaleBoxes; ${body}`, ...a);
  const hostOf = (b, id = b.deviceId) => ({ id, name: 'b', ip: b.ip, port: apiPort, deviceId: id });

  try {
    await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
    await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } });
    await d.waitFor('the sign-in page', async () => (await hash()).startsWith('#/auth/login'));
    await d.waitFor('the start screen to leave', async () => d.exec(`return !document.getElementById('startup')`), 15000);

    // The pages' own list moves into the console once; a box the console refuses stays under the key.
    const valid = hostOf(b1);
    await d.exec(
      `localStorage.setItem('cloud-hosts', arguments[0])`,
      JSON.stringify([{ id: 'default', name: 'd', ip: b2.ip, port: apiPort }, valid, { id: 'bad', name: 'bad', ip: '192.168.1.300', port: 8000 }]),
    );
    await d.type('input[data-test=target]', '13800138000');
    await d.type('input[data-test=password]', 'secret1');
    await d.click('button[data-test=login]');
    await d.waitFor('signed in', async () => !(await hash()).startsWith('#/auth/login'), 15000);
    await page(`await B.cloud().loadHosts();`);
    const migrated = await page(`return { listed: (await window.__VORNALE__.core.invoke('list_hosts', {})).map((h) => h.id), kept: JSON.parse(localStorage.getItem('cloud-hosts') || '[]').map((h) => h.id) };`);
    check('migration saves the valid box and keeps the refused one under the key', JSON.stringify(migrated) === JSON.stringify({ listed: [valid.id], kept: ['bad'] }), migrated);
    await d.wd('POST', '/refresh', {});
    await d.waitFor('the page after reload', async () => d.exec(`return !!window.__vornaleBoxes`), 15000);
    const reread = await page(`await B.cloud().loadHosts(); return B.cloud().hosts.map((h) => h.id);`);
    check('a restart reads the console list', JSON.stringify(reread) === JSON.stringify([valid.id]), reread);

    // Every operation reaches the box with its method, path, encoded query, body and parts. The pages' own polls
    // and the monitor's probes would land among them: both rest meanwhile.
    await page(`B.cloud().stopPolling(); B.monitor().stop();`);
    const logged = (await log(b1)).length;
    await page(`const h = arguments[0]; const A = B.boxApi;
      await A.list(h); await A.listIncludingStopped(h); await A.getByName('t/x?#', h); await A.deviceInfo(h); await A.getVersionInfo(h);
      await A.stop('one', h); await A.start('two', h); await A.rename('three', 'drei', h); await A.restart('drei', h); await A.remove('drei', h);
      await A.bootStatus('a/b?c', { host: h }).catch(() => null);
      await A.batchUploadFile(['one', 'two'], [new File(['abc'], 'f1.txt'), new File(['de'], 'f2.bin')], undefined, h).catch(() => null);
      await A.uploadUpgradePackage(h, new File(['pkg'], 'up.bin'));`, valid);
    const entries = (await log(b1)).slice(logged).map((e) => [e.method, e.path + (e.query || ''), e.body ?? null, e.parts ?? null]);
    const want = [
      ['GET', '/android', null, null],
      ['GET', '/android?running=false', null, null],
      ['GET', '/android?name=t%2Fx%3F%23', null, null],
      ['GET', '/info/device', null, null],
      ['GET', '/info', null, null],
      ['POST', '/android/stop', { name: 'one' }, null],
      ['POST', '/android/start', { name: 'two' }, null],
      ['POST', '/android/rename', { name: 'three', newName: 'drei' }, null],
      ['POST', '/android/restart', { name: 'drei' }, null],
      ['DELETE', '/android?name=drei', null, null],
      ['GET', '/android/bootStatus/a%2Fb%3Fc?isblock=0&timeout=120', null, null],
      // The relay writes a form's text fields first, then its files, each kind in the form's order.
      ['POST', '/android/batchUploadFile', null, [{ name: 'containerNames', filename: null, size: 7 }, { name: 'targetDir', filename: null, size: 14 }, { name: 'files', filename: 'f1.txt', size: 3 }, { name: 'files', filename: 'f2.bin', size: 2 }]],
      ['POST', '/server/upgrade/upload', null, [{ name: 'file', filename: 'up.bin', size: 3 }]],
    ];
    // The page's own reads of the box (a refresh or probe already on its way when polling stopped) may land among
    // them on a busy machine: plain lists, device and version info reads beyond the operations' own are left out.
    const pageRead = (e) => e[0] === 'GET' && ['/android', '/info/device', '/info'].includes(e[1]);
    const ops = [];
    for (const e of entries) if (JSON.stringify(e) === JSON.stringify(want[ops.length]) || !pageRead(e)) ops.push(e);
    check('operations show in the box log in order with queries, bodies and parts', JSON.stringify(ops) === JSON.stringify(want), entries);
    const desktopOnly = await attempt(`return await B.boxApi.inspectBackupDir('/nonexistent-dir-for-e2e').then(() => 'resolved', (e) => String(e.message || e));`);
    check('a desktop-only operation calls its console command', desktopOnly.ok === '保存目录无效', desktopOnly);

    // Reply texts.
    const fail = (b) => attempt(`return await B.boxApi.list(arguments[0]).then((v) => ({ v }), (e) => ({ m: e.message, t: !!e.boxTransport }));`, hostOf(b));
    await route(b2, { path: '/android', status: 502, html: true });
    const r502 = await fail(b2);
    check('an HTML 502 names the path and the body', r502.ok.m === '盒子接口 /android 返回 HTTP 502：<html><body><h1>502 Bad Gateway</h1></body></html>', r502);
    await routeOnly(b2, { path: '/android', status: 500, body: '' });
    const r500 = await fail(b2);
    check('an empty 500 ends after the status', r500.ok.m === '盒子接口 /android 返回 HTTP 500', r500);
    await routeOnly(b2, { path: '/android', body: { code: 200, data: null } });
    const rNull = await fail(b2);
    check('{code 200, data null} gives null', rNull.ok.v === null, rNull);
    await routeOnly(b2, { path: '/android', body: { code: 1, msg: 'x' } });
    const rMsg = await fail(b2);
    check('{code 1, msg x} gives Unknown error', rMsg.ok.m === 'Unknown error', rMsg);
    await route(b2, { path: '/android' });
    await android(b3, { op: 'down' });
    const down = await fail(b3);
    check('a down box gives the friendly text as a transport error', down.ok.m === '盒子连接失败，请检查电源与网络后重试' && down.ok.t, down);
    await android(b3, { op: 'up' });

    // Reboot: a 405 with text is retried once with GET; a failed envelope is not.
    await android(b2, { op: 'knobs', reboot405: true, rebootMs: 300 });
    await page(`await B.boxApi.rebootServer(arguments[0]);`, hostOf(b2));
    const rebootLog = (await log(b2)).filter((e) => e.path === '/server/device/reboot').map((e) => e.method);
    check('reboot answered 405 is followed by one GET', JSON.stringify(rebootLog) === '["POST","GET"]', rebootLog);
    await sleep(800);
    await route(b4, { path: '/server/device/reboot', body: { code: 1, msg: 'no' } });
    await attempt(`await B.boxApi.rebootServer(arguments[0]);`, hostOf(b4));
    const noRetry = (await log(b4)).filter((e) => e.path === '/server/device/reboot').map((e) => e.method);
    check('a failed reboot envelope is not retried', JSON.stringify(noRetry) === '["POST"]', noRetry);

    // Upgrade stream.
    await android(b4, { op: 'knobs', currentVersion: 3, latestVersion: 4 });
    const frames = await page(`const f = []; await B.boxApi.upgradeServer(arguments[0], (x) => f.push(x)); return { f, v: await B.boxApi.getVersionInfo(arguments[0]) };`, hostOf(b4));
    check('upgrade frames in order, [done] as 升级完成, then the new version',
      // Key order does not survive the driver's serialisation of page values: compare the fields.
      frames.f.length === 4 && frames.f.map((x) => x.progress).join() === '10,50,90,' && frames.f[3].message === '升级完成' &&
        frames.f[3].event === 'message' && Object.keys(frames.f[3]).length === 2 && frames.v.currentVersion === 4, frames);
    await android(b4, { op: 'knobs', upgradeFault: 'errorEvent' });
    const upErr = await attempt(`await B.boxApi.upgradeServer(arguments[0]);`, hostOf(b4));
    check('an error event without data fails with 在线更新失败', upErr.err === '在线更新失败', upErr);

    // Health and back-off on a faster clock: one guarded failure takes a resetting box offline; while down it
    // gets at most one list per step; its first answer brings it online.
    await page(`B.setClockScale(40);`);
    // The box under test is not in the box list, and each polling round drops the back-off of boxes not in the
    // list: a round landing inside the check would start the steps over. Polling waits until the check is done.
    const wasPolling = await page(`const c = B.cloud(); const was = c.polling; c.stopPolling(); return was;`);
    const h3 = hostOf(b3);
    await android(b3, { op: 'reset', on: true });
    const countLists = async () => (await log(b3)).filter((e) => e.path === '/android').length;
    const before = await countLists();
    const downSince = Date.now();
    await attempt(`await B.guardedBoxCall(arguments[0].id, () => B.boxApi.list(arguments[0], { timeoutMs: 3000 }));`, h3);
    const off = await page(`return B.health(arguments[0]);`, h3.id);
    check('a resetting box goes offline after one guarded failure', off.status === 'offline' && off.backoff.count === 1, off);
    for (let i = 0; i < 20; i += 1) {
      await attempt(`await B.guardedBoxCall(arguments[0].id, () => B.boxApi.list(arguments[0], { timeoutMs: 3000 }));`, h3);
      await sleep(100);
    }
    // At least 2 s of real time, 80 s of clock time: steps of 20 and 40 s have passed. A loaded machine stretches
    // the loop; the bound follows the clock time that really passed. Any failing list may reach the box twice: the
    // relay sends a request once more when the kept-alive connection it reused dies before any answer. Lists closer
    // than 400 ms (16 s of clock time, below the shortest step) are one attempt.
    const during = (await countLists()) - before;
    const downFor = (Date.now() - downSince) * 40;
    const downLists = (await log(b3)).filter((e) => e.path === '/android').slice(-during);
    const attempts = downLists.filter((e, i) => i === 0 || e.t - downLists[i - 1].t >= 400).length;
    const allowed = 1 + listsWithin(downFor, 1);
    check('while down it gets at most one list per back-off step', during >= 2 && attempts <= allowed, { during, attempts, downFor, allowed, log: downLists.map((e) => [e.path, e.status ?? null, e.t]) });
    await android(b3, { op: 'reset', on: false });
    await sleep(2200);
    await attempt(`await B.guardedBoxCall(arguments[0].id, () => B.boxApi.list(arguments[0], { timeoutMs: 3000 }));`, h3);
    check('online at its first answer', (await page(`return B.health(arguments[0]).status;`, h3.id)) === 'online', null);
    if (wasPolling) await page(`B.cloud().startPolling();`);

    // The monitor, on a clock 20 times faster (a minute is 3 s): a box that is down gets one /info probe a
    // minute besides its backed-off lists; a box whose lists succeed gets no probe; the down box is online at
    // its first answer. The monitor's period is read when it starts, so it restarts on the faster clock.
    const h2 = hostOf(b2);
    const infoOf = async (b) => (await log(b)).filter((e) => e.path === '/info').length;
    const listsOf = async (b) => (await log(b)).filter((e) => e.path === '/android').length;
    await android(b3, { op: 'reset', on: true });
    await page(`B.monitor().stop(); B.setClockScale(20); const c = B.cloud(); await c.replaceHosts(arguments[0]); c.pollInterval = 1000; c.startPolling();`, [h2, h3]);
    // Let the healthy box's lists succeed before the monitor's first round.
    await sleep(1500);
    const m0 = { info3: await infoOf(b3), lists3: await listsOf(b3), info2: await infoOf(b2) };
    const monitorSince = Date.now();
    await page(`await B.monitor().start();`);
    await sleep(9000);
    const m1 = { info3: await infoOf(b3), lists3: await listsOf(b3), info2: await infoOf(b2) };
    const watched = (Date.now() - monitorSince) * 20;
    const probes = m1.info3 - m0.info3;
    const lists = m1.lists3 - m0.lists3;
    // 9 s is three minutes of clock time: the first round and then at most one probe a minute. The box has
    // failed before, so its next list may come at once, then one per step from the second; a monitor failure
    // also steps the back-off, never shortens it.
    const bound = { probes: 1 + Math.floor(watched / 60000), lists: 1 + listsWithin(watched, 2) };
    check('a down box gets one monitor probe a minute and its lists stay backed off', probes >= 2 && probes <= bound.probes && lists <= bound.lists, { probes, lists, bound });
    check('a box whose lists succeed gets no /info probe', m1.info2 - m0.info2 === 0, m1.info2 - m0.info2);
    await android(b3, { op: 'reset', on: false });
    const back = await d
      .waitFor('the monitor to see the box again', async () => ((await page(`return B.health(arguments[0]).status;`, h3.id)) === 'online' ? true : null), 8000)
      .catch((e) => String(e));
    check('the monitor finds the box online at its first answer', back === true, back);
    await page(`B.cloud().stopPolling(); B.monitor().stop(); B.setClockScale(1); await B.monitor().start();`);

    // Polling: three boxes at 2000 ms make one GET /android per box per period; a slow box holds back no other.
    await page(`const c = B.cloud(); await c.replaceHosts(arguments[0]); c.pollInterval = 2000;`, [hostOf(b2), hostOf(b3), hostOf(b4)]);
    await route(b4, { path: '/android', delayMs: 2500 });
    const counts = async () => Promise.all([b2, b3, b4].map(async (b) => (await log(b)).filter((e) => e.path === '/android').length));
    const c0 = await counts();
    const polledFrom = Date.now();
    await page(`B.cloud().startPolling();`);
    // Three rounds' lists from each quick box, however long a busy machine takes; then no box may have had more
    // than one list a period. (That a slow box holds back no other round is the store's unit test, on a fake clock.)
    const c1 = await d
      .waitFor('three lists from each quick box', async () => {
        const c = await counts();
        return c[0] - c0[0] >= 3 && c[1] - c0[1] >= 3 ? c : null;
      }, 60000)
      .catch(() => counts());
    const periods = Math.floor((Date.now() - polledFrom) / 2000);
    await page(`B.cloud().stopPolling();`);
    const per = c1.map((n, i) => n - c0[i]);
    check('one GET /android per box per period, a slow box among them', per[0] >= 3 && per[1] >= 3 && per.every((n) => n <= periods), { per, periods });
    await route(b4, { path: '/android' });

    // Aliases, remarks and slot lines round-trip; a blank name sends nothing.
    const names = await page(`const V = window.__VORNALE__.core;
      await V.invoke('set_device_alias', { containerId: 'cid1', name: '一号' });
      await V.invoke('set_device_remark', { containerId: 'cid1', remark: '备注' });
      await V.invoke('set_slot_use_ip', { host: arguments[0].ip, indexNum: 2, containerName: 'one', useIp: '1.2.3.4:1080' });
      const c = B.cloud(); await c.loadAliases(); await c.loadRemarks(); await c.loadSlotStates();
      return [c.aliasMap.cid1, c.remarkMap.cid1, c.slotUseIpMap[arguments[0].id + '#2']];`, hostOf(b2));
    check('aliases, remarks and slot lines round-trip', JSON.stringify(names) === JSON.stringify(['一号', '备注', '1.2.3.4:1080']), names);

    // Three boxes removed at once leave the others; a later rename brings none back.
    await page(`const c = B.cloud(); await c.replaceHosts(arguments[0]);
      await Promise.all(arguments[0].slice(0, 3).map((h) => c.removeHostById(h.id)));
      await c.replaceHosts((list) => list.map((h) => ({ ...h, name: 'renamed' })));`, [hostOf(b1), hostOf(b2), hostOf(b3), hostOf(b4)]);
    const left = await page(`return (await window.__VORNALE__.core.invoke('list_hosts', {})).map((h) => h.id + ':' + h.name);`);
    check('three removed at once leave just the others, a rename brings none back', JSON.stringify(left) === JSON.stringify([`${b4.deviceId}:renamed`]), left);

    // Scan through the settings page.
    await page(`await B.cloud().replaceHosts([{ id: arguments[0].ip + ':' + arguments[1], name: '手动盒', ip: arguments[0].ip, port: arguments[1] }]);`, b1, apiPort);
    await go('#/cloud/settings');
    await d.waitFor('the settings page', async () => d.exec(`return !!document.querySelector('[data-test=open-scan]')`), 15000);
    await d.click('[data-test=open-scan]');
    await d.waitFor('the scan dialog', async () => d.exec(`const e = document.querySelector('input[data-test=scan-subnet]'); return !!e && e.offsetParent !== null`), 10000);
    // The dialog proposes the /24 network of the configured box once it has asked for the local network; typing
    // before that would race its suggestion into the field.
    const subnet = await d
      .waitFor('the proposed subnet', async () => d.exec(`return document.querySelector('input[data-test=scan-subnet]').value || null`), 10000)
      .catch((e) => String(e));
    check('the dialog proposes the configured box network', subnet === '127.0.0.0/24', subnet);
    if (subnet !== '127.0.0.0/24') await d.type('input[data-test=scan-subnet]', '127.0.0.0/24');
    await d.exec(`const i = document.querySelector('[data-test=scan-port] input'); i.value = arguments[0]; i.dispatchEvent(new Event('input', { bubbles: true })); i.dispatchEvent(new Event('change', { bubbles: true }));`, String(apiPort));
    await d.click('[data-test=scan-start]');
    const found = await waitText('the scan result', '发现 4 台盒子', 30000);
    const statuses = await d.exec(`return [...document.querySelectorAll('[data-status]')].map((e) => e.getAttribute('data-status'))`);
    const shown = await d.exec(`const m = document.querySelector('[data-test=scan-message]'); return m ? m.innerText : null`);
    check('scan finds the four boxes: one to complete, three new', found === true && JSON.stringify([...statuses].sort()) === '["adopt","new","new","new"]', { found, statuses, shown });
    await d.click(`[data-test="act-${b1.ip}"]`);
    const adopted = await waitText('the adopt message', '手动盒 已补全硬件信息');
    const afterAdopt = await page(`return (await window.__VORNALE__.core.invoke('list_hosts', {})).map((h) => h.id);`);
    check('补全: the id becomes the device id, the old row is gone', adopted === true && JSON.stringify(afterAdopt) === JSON.stringify([b1.deviceId]), { adopted, afterAdopt });
    await d.click('[data-test=scan-select-all]');
    await d.click('[data-test=scan-batch-add]');
    const batch = await waitText('the batch message', '已批量添加 3 台盒子');
    const listed = await page(`return (await window.__VORNALE__.core.invoke('list_hosts', {})).map((h) => [h.id, h.name]);`);
    check('batch: three boxes saved with their names', batch === true && listed.length === 4 && listed.slice(1).every(([, n]) => /^盒子-\d+$/.test(n)), { batch, listed });
    // The manual section starts folded.
    await d.click('[data-test=scan-manual] .el-collapse-item__header');
    await d.waitFor('the manual section', async () => d.exec(`const b = document.querySelector('[data-test=manual-add]'); return !!b && b.offsetParent !== null`), 10000);
    await d.exec(`const i = document.querySelector('input[data-test=manual-ip]'); i.value = '192.168.1.300'; i.dispatchEvent(new Event('input', { bubbles: true }));`);
    await d.click('[data-test=manual-add]');
    check('manual 192.168.1.300 shows the console text', (await waitText('the refusal', 'invalid ip: 192.168.1.300')) === true, null);
    await d.click('[data-test=scan-cancel]');

    // "重新观看引导" in the user menu clears the guide's mark and opens the devices page.
    await d.exec(`localStorage.setItem('vornale-onboarding', JSON.stringify({ done: true, finishedAt: new Date().toISOString() }))`);
    await d.waitFor('the scan dialog to close', async () => d.exec(`const e = document.querySelector('input[data-test=scan-subnet]'); return !e || e.offsetParent === null`), 10000);
    await d.click('[data-test=user-menu]');
    await d.click({ css: '.el-dropdown-menu__item', text: '重新观看引导' });
    const guide = await d
      .waitFor('the devices page', async () => ((await hash()).startsWith('#/cloud/devices') ? true : null), 10000)
      .catch((e) => String(e));
    const mark = await d.exec(`return localStorage.getItem('vornale-onboarding')`);
    check('重新观看引导 clears vornale-onboarding and opens the devices page', guide === true && mark === null, { guide, mark, hash: await hash() });
    await d.wd('DELETE', '', undefined, 30000);
    d.session = '';
  } catch (e) {
    check('end-to-end run', false, String(e && e.stack ? e.stack : e));
  }
  await d.stop();
  const driverGone = new Promise((r) => (driverProcess.exitCode !== null ? r() : driverProcess.once('exit', r)));
  driverProcess.kill('SIGTERM');
  await Promise.race([driverGone, sleep(5000)]);
  sim.child.stdin.end();
  // The web process may still be writing its shader cache into the private home as it goes: a leftover home
  // is not a failure of the run.
  for (let i = 0; ; i += 1) {
    try {
      fs.rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
      break;
    } catch (e) {
      if (i >= 5) {
        console.log(`could not remove ${home}: ${e.message}`);
        break;
      }
      await sleep(1000);
    }
  }
  tally.finish();
}

main();
