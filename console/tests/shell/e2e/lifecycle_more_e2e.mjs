// More of the instance lifecycle in the real console against a simulated box: an image switch with the start
// switch off (new container, display name and remark moved), a slot switch that forgets the slot's exit IP, a
// delete whose history save is refused while another process holds the database, a batch image switch over two
// boxes of different models, two box upgrades (one cut and left down) and the task history kept apart per
// account. Run under
//   dbus-run-session -- xvfb-run -a node lifecycle_more_e2e.mjs --console <binary> --sim <sim.mjs> --out <folder>
// Everything talks to loopback only.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { lifecyclePage } from './lifecycle_page.mjs';
import { freePort } from './loopback.mjs';
import { cliArgs, endRun, filesUnder, privateHomeEnv, reportBreak, startSim, Tally } from './run_support.mjs';
import { Driver } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const DRIVER = args.driver || 'WebKitWebDriver';
const OUT = args.out ? path.resolve(args.out) : null;
const PYTHON = '/usr/bin/python3';

const tally = new Tally();
const check = tally.check;

const IMAGE13 = 'registry.sim/android:13';
const IMAGE12 = 'registry.sim/android:12';
// An Android 13 image made for the first box's model only.
const IMAGE13Q = 'registry.sim/android:13-q1sim';
const MIRRORS = [
  { id: '14', name: 'sim-android13-q1sim', url: IMAGE13Q, os_ver: 'and13', sys_ver: '5', ttype: 'q1-sim_v3', ttype2: null, sys_ver_des: '', state: '1', is_test: false, sort: 0 },
  { id: '13', name: 'sim-android13', url: IMAGE13, os_ver: 'and13', sys_ver: '5', ttype: 'q1_v3', ttype2: null, sys_ver_des: '', state: '1', is_test: false, sort: 1 },
  { id: '12', name: 'sim-android12', url: IMAGE12, os_ver: 'and12', sys_ver: '5', ttype: 'q1_v3', ttype2: null, sys_ver_des: '', state: '1', is_test: false, sort: 2 },
];

// Holds a write lock on a SQLite file from another process until released: every write of the console waits out
// its busy timeout and fails.
async function lockDatabase(file) {
  const code = `import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)
c.execute('BEGIN EXCLUSIVE')
print('locked', flush=True)
sys.stdin.read()
c.execute('ROLLBACK')`;
  const child = spawn(PYTHON, ['-c', code, file], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (b) => String(b).includes('locked') && resolve());
    child.on('exit', (c) => reject(new Error(`the lock holder ended (${c})`)));
  });
  return () => new Promise((resolve) => {
    child.on('exit', resolve);
    child.stdin.end();
  });
}

// The console's main database: the SQLite file under the private home that holds the task history.
function mainDatabase(home) {
  const probe = `import sqlite3, sys
c = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)
print(c.execute("SELECT count(*) FROM sqlite_master WHERE name = 'task_history_run'").fetchone()[0])`;
  return filesUnder(home).find((f) => {
    if (!/\.(db|sqlite3?)$/.test(f)) return false;
    const r = spawnSync(PYTHON, ['-c', probe, f], { encoding: 'utf8' });
    return r.status === 0 && r.stdout.trim() === '1';
  });
}

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-lifecycle-more-e2e-'));
  const sim = await startSim(path.resolve(args.sim));
  const member = await sim.call('POST', '/member', {});
  const vendor = await sim.call('POST', '/vendor', {});
  await sim.call('POST', '/vendor/routes', { route: '/api/api.php?type=get_mirror_list2', body: { code: 200, msg: 'success', data: MIRRORS } });
  // Box addresses away from 127.0.0.x: simulators of parallel runs share that range.
  const newBox = async (model) => {
    const apiPort = await freePort();
    for (let i = 0; i < 20; i += 1) {
      const r = () => Math.floor(Math.random() * 200);
      const b = await sim.call('POST', '/boxes', { ip: `127.${30 + r()}.${r()}.${2 + r()}`, apiPort, agent: false, model }).catch(() => null);
      if (b) return { ...b, apiPort };
    }
    throw new Error('no box address');
  };
  const box = await newBox('q1-sim');
  const box2 = await newBox('q2-sim');
  const apiPort = box.apiPort;
  const android = (body) => sim.call('POST', `/boxes/${box.ip}/android`, body);
  const requests = () => sim.call('GET', `/boxes/${box.ip}/requests`);
  const records = async () => {
    const r = await fetch(`http://${box.ip}:${apiPort}/android?running=false`);
    return (await r.json()).data.list;
  };
  const android2 = (body) => sim.call('POST', `/boxes/${box2.ip}/android`, body);
  await android({ op: 'knobs', images: [IMAGE12, IMAGE13, IMAGE13Q] });
  await android2({ op: 'knobs', images: [IMAGE13, IMAGE13Q] });
  await android2({ op: 'add', instances: [{ name: 'c1', indexNum: 1, image: IMAGE13Q }] });
  await android({
    op: 'add',
    instances: [
      { name: 'sw1', indexNum: 1, image: IMAGE12 },
      { name: 'del1', indexNum: 2, status: 'exited', image: IMAGE12 },
      { name: 'on3', indexNum: 3, image: IMAGE12 },
      { name: 'off3', indexNum: 3, status: 'exited', image: IMAGE12 },
      { name: 'b1', indexNum: 4, image: IMAGE13Q },
      { name: 'b2', indexNum: 5, image: IMAGE13Q },
    ],
  });

  const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile, VORNALE_VENDOR_HTTP_BASE: vendor.httpBase });
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const p = lifecyclePage(d, () => box);
  const hosts = [box, box2].map((b, i) => ({ id: b.deviceId, name: `q${i + 1}`, ip: b.ip, port: b.apiPort, deviceId: b.deviceId }));
  const { js, text, waitText, page, invoke, tasks, closeToasts, cardEntry, finished } = p;
  let unlock = null;

  try {
    await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
    await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } });
    await p.signIn('13800138000');
    await page(`await B.cloud().replaceHosts(arguments[0]);`, hosts);
    await js(`location.hash = '#/cloud/devices'`);
    await d.waitFor('the devices page', async () => js(`return !!document.querySelector('[data-test=select-all]')`), 30000);
    await page(`await B.cloud().refreshAll();`);

    // --- image switch with 切换后开机 off: a new stopped container, its display name and remark moved ------------
    const old = (await records()).find((r) => r.name === 'sw1');
    await invoke('set_device_alias', { containerId: old.id, name: 'alias-sw1' });
    await invoke('set_device_remark', { containerId: old.id, remark: 'remark-sw1' });
    await cardEntry(1, 'switchImage');
    await d.waitFor('the image list', async () => js(`const b = document.querySelector('[data-test=switch-image-dialog] [data-test=mirror-trigger]'); return !!b && !!b.offsetParent && !b.classList.contains('is-loading') || null`), 20000);
    await d.click('[data-test=switch-image-dialog] [data-test=mirror-trigger]');
    await d.click({ css: '.mirror-picker__versions li', has: '13' });
    await d.click({ css: '[data-test=mirror-item]', text: /^sim-android13\s*(\n|$)/ });
    await d.click(await js(`return [...document.querySelectorAll('[data-test=switch-image-dialog] .el-form-item')].find((f) => f.innerText.startsWith('切换后开机')).querySelector('.el-switch')`));
    await d.waitFor('an enabled 确认更换', async () => js(`return !document.querySelector('[data-test=switch-image-go]').disabled || null`), 10000);
    await d.click('[data-test=switch-image-go]');
    const switched = await finished('the image switch', 'switch-image', 30000);
    check('the image switch ends "镜像已切换"', switched?.status === 'success' && switched?.message === '镜像已切换', switched);
    const sent = (await requests()).filter((r) => r.method === 'POST' && r.path === '/android/switchImage');
    check('one switchImage with the new image, same name, not started', sent.length === 1 && sent[0].body?.name === 'sw1' && sent[0].body?.imageUrl === IMAGE13 && sent[0].body?.start === false, sent.map((r) => r.body));
    const now = (await records()).find((r) => r.name === 'sw1');
    check('the box holds sw1 under a new id, stopped, on the new image', !!now && now.id !== old.id && now.status !== 'running' && now.image === IMAGE13, now);
    const aliases = await invoke('list_device_aliases');
    const remarks = await invoke('list_device_remarks');
    check(
      'display name and remark moved to the new id',
      aliases.some((a) => a.containerId === now?.id && a.name === 'alias-sw1') && remarks.some((r) => r.containerId === now?.id && r.remark === 'remark-sw1') &&
        !aliases.some((a) => a.containerId === old.id) && !remarks.some((r) => r.containerId === old.id),
      { aliases, remarks },
    );

    // --- a slot switch forgets the slot's exit IP -----------------------------------------------------------------
    await closeToasts();
    await invoke('set_slot_use_ip', { host: box.ip, indexNum: 3, containerName: 'on3', useIp: '10.9.8.7:8000' });
    const before = await invoke('list_slot_states', { host: box.ip });
    await page(`await B.cloud().refreshAll();`);
    await cardEntry(3, 'switchSlot');
    await d.waitFor('the switch dialog', async () => js(`const b = document.querySelector('[data-test=slot-go]'); return !!b && !!b.offsetParent && !b.disabled || null;`), 15000);
    await d.click('[data-test=slot-go]');
    check('"已切换到「off3」"', await waitText('switched', '已切换到「off3」', 30000), await text());
    const after = await invoke('list_slot_states', { host: box.ip });
    check('slot 3 had an exit IP and has none after the switch', before.some((s) => s.indexNum === 3 && s.useIp === '10.9.8.7:8000') && !after.some((s) => s.indexNum === 3), { before, after });

    // --- a delete whose history save is refused sends nothing and waits for review -----------------------------------
    await closeToasts();
    await page(`await B.cloud().refreshAll();`);
    const db = mainDatabase(home);
    check('the main database is found under the private home', !!db, db);
    const deletesBefore = (await requests()).filter((r) => r.method === 'DELETE').length;
    unlock = await lockDatabase(db);
    await cardEntry(2, 'delete');
    await p.slide('[data-test=delete-dialog]');
    const refused = await finished('the delete task', 'delete-cloud', 40000);
    await unlock();
    unlock = null;
    check(
      'the task is 待核实 "历史保存失败，请核对已执行项：…", its row cancelled "任务历史保存失败，未发送删除请求"',
      refused?.status === 'needs-review' && refused?.stage === '执行已停止' && refused?.message?.startsWith('历史保存失败，请核对已执行项：') &&
        refused?.rows?.[0]?.status === 'cancelled' && refused?.rows?.[0]?.note === '任务历史保存失败，未发送删除请求',
      refused,
    );
    const deletesAfter = (await requests()).filter((r) => r.method === 'DELETE').length;
    check('no DELETE was sent and del1 is still there', deletesAfter === deletesBefore && (await records()).some((r) => r.name === 'del1'), { deletesBefore, deletesAfter });

    // --- batch switch of three Android 13 instances on two boxes of different models ---------------------------
    await closeToasts();
    // The first box fails b2 by its failedMap; the second switches c1 one name per read.
    await android({ op: 'knobs', changeImageScript: [{ total: 2, processed: 1, status: 'running', successNames: ['b1'] }, { total: 2, processed: 2, status: 'finished', successNames: ['b1'], failedMap: { b2: '镜像与数据分区不兼容' } }] });
    await page(`await B.cloud().refreshAll();`);
    // The wall shows every running instance of both boxes, and all of them are picked.
    await d.click('[data-test=scope-clear]');
    for (const c of await js(`return [...document.querySelectorAll('[data-test=scope-box] .el-checkbox')]`)) await d.click(c);
    await d.waitFor('both boxes shown', async () => js(`return document.querySelectorAll('[data-test=scope-box] .el-checkbox.is-checked').length === 2 || null`), 10000);
    if ((await js(`return document.querySelector('[data-test=select-all]').innerText.trim()`)) === '全选') await d.click('[data-test=select-all]');
    await d.waitFor('the batch menu', async () => js(`const b = document.querySelector('[data-test=batch-menu]'); return !!b && !b.disabled || null`), 10000);
    await d.click('[data-test=batch-menu]');
    await d.click('[data-test=action-menu] [data-key=switchImage]');
    const group13 = `[...document.querySelectorAll('[data-test=batch-group]')].find((g) => g.innerText.startsWith('安卓 13'))`;
    await d.waitFor('the Android 13 group', async () => js(`const g = ${group13}; const t = g && g.querySelector('[data-test=mirror-trigger]'); return !!t && !t.classList.contains('is-loading') || null`), 20000);
    await d.click(await js(`return ${group13}.querySelector('[data-test=mirror-trigger]')`));
    const offered = await d.waitFor('the offered images', async () => {
      const names = await js(`return [...document.querySelectorAll('[data-test=mirror-item]')].filter((x) => x.offsetParent).map((x) => x.innerText.split('\\n')[0].trim())`);
      return names.length ? names : null;
    }, 10000).catch(() => []);
    check('the Android 13 group offers only the image fitting both models', JSON.stringify(offered) === '["sim-android13"]', offered);
    await d.click({ css: '[data-test=mirror-item]', text: /^sim-android13\s*(\n|$)/ });
    await d.waitFor('an enabled 切换', async () => js(`return !document.querySelector('[data-test=batch-switch-go]').disabled || null`), 10000);
    await d.click('[data-test=batch-switch-go]');
    const batchOf = (b) => finished(`the batch switch on ${b.ip}`, 'switch-image-batch', 40000, (t) => t.hostId === b.deviceId);
    const [batch1, batch2] = [await batchOf(box), await batchOf(box2)];
    const changes = async (ask) => (await ask()).filter((r) => r.method === 'POST' && r.path === '/android/change-image').map((r) => r.body);
    const [changes1, changes2] = [await changes(requests), await changes(() => sim.call('GET', `/boxes/${box2.ip}/requests`))];
    check(
      'one change-image per box for its own Android 13 instances',
      JSON.stringify(changes1.map((b) => [b.containerNames.sort(), b.image])) === JSON.stringify([[['b1', 'b2'], IMAGE13]]) &&
        JSON.stringify(changes2.map((b) => [b.containerNames, b.image])) === JSON.stringify([[['c1'], IMAGE13]]),
      { changes1, changes2 },
    );
    const rowOf = (t, n) => t?.rows?.find((r) => r.key === n);
    check(
      'b2 fails with its failedMap message, that task partial; the other box succeeds',
      batch1?.status === 'partial' && rowOf(batch1, 'b1')?.status === 'success' && rowOf(batch1, 'b2')?.status === 'failed' && rowOf(batch1, 'b2')?.note === '镜像与数据分区不兼容' &&
        batch2?.status === 'success' && rowOf(batch2, 'c1')?.status === 'success',
      { batch1, batch2 },
    );

    // --- two box upgrades: one raises its version, one cuts the stream and stays down ---------------------------------
    await closeToasts();
    await android2({ op: 'knobs', upgradeFault: 'cut', cutDownMs: 120000, cutRaises: false });
    // The clock runs 30 times faster: the minute of version reads after a cut takes two seconds.
    await page(`B.setClockScale(30);`);
    await js(`location.hash = '#/cloud/dashboard'`);
    await d.waitFor('the dashboard', async () => js(`return !!document.querySelector('[data-test=dash-select-all]') || null`), 20000);
    await d.click('[data-test=dash-select-all]');
    // Asks until both boxes' versions are known and the question names both.
    const shownBox = `[...document.querySelectorAll('.el-message-box')].find((m) => m.offsetParent)`;
    const question = () => js(`const m = ${shownBox}; return m ? m.innerText : null`);
    const asked = await d.waitFor('an upgrade of both boxes', async () => {
      const q = await question();
      if (q === null) {
        if (await js(`return !!document.querySelector('[data-test=dash-upgrade]')`)) await d.click('[data-test=dash-upgrade]');
        await d.waitFor('the question', question, 2000).catch(() => undefined);
        return null;
      }
      const both = q.includes('q1') && q.includes('q2');
      await d.click({ css: '.el-message-box button', text: both ? '开始升级' : '取消' });
      if (!both) await d.waitFor('the question to close', async () => ((await question()) === null ? true : null), 10000);
      return both || null;
    }, 40000).catch(() => false);
    check('the question names both boxes', asked, await text());
    check('toast "SDK 升级：成功 1 · 失败 0 · 待确认 1"', await waitText('the upgrade toast', 'SDK 升级：成功 1 · 失败 0 · 待确认 1', 40000), await text());
    await page(`B.setClockScale(1);`);
    const upgrade = await finished('the upgrade task', 'box-upgrade', 10000);
    const rowFor = (b) => upgrade?.rows?.find((r) => r.hostId === b.deviceId);
    check(
      'the first box shows "SDK 101", the cut one 待确认 "升级过程中连接中断，盒子可能正在重启，请稍后刷新版本"',
      rowFor(box)?.status === 'success' && rowFor(box)?.result === 'SDK 101' && rowFor(box2)?.status === 'needs-review' && rowFor(box2)?.stage === '待确认' &&
        rowFor(box2)?.note === '升级过程中连接中断，盒子可能正在重启，请稍后刷新版本',
      upgrade,
    );
    await js(`location.hash = '#/cloud/devices'`);

    // --- the task history belongs to its account -----------------------------------------------------------------
    const mine = (await tasks()).map((t) => t.id);
    const scopeOf = () => js(`const u = ${p.store('user')}.info; return 'account:' + (u?.email || u?.userName || 'local');`);
    const scope1 = await scopeOf();
    // The lock is gone: the next save stores what the refused ones could not.
    await page(`await document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('taskCenter').flushHistory();`);
    const stored = await invoke('task_history_list', { scope: scope1, query: {} });
    check('the history of the first account holds its tasks', mine.length >= 2 && mine.every((id) => (stored?.items ?? []).some((t) => t.id === id)), { mine, stored });
    await js(`${p.store('user')}.logOut()`);
    await p.signIn('13900139000');
    const scope2 = await d.waitFor('the second scope', async () => ((await scopeOf()) !== scope1 ? scopeOf() : null), 15000).catch(() => null);
    await d.waitFor('the history loaded', async () => js(`return !${p.store('taskCenter')}.historyLoading || null`), 10000).catch(() => null);
    const theirs = await tasks();
    const theirHistory = scope2 ? await invoke('task_history_list', { scope: scope2, query: {} }) : null;
    check(
      'another account sees none of these tasks',
      !!scope2 && !theirs.some((t) => mine.includes(t.id)) && theirHistory?.total === 0,
      { scope1, scope2, mine, theirs: theirs.map((t) => t.id), theirHistory },
    );
    await js(`${p.store('user')}.logOut()`);
    await p.signIn('13800138000');
    const back = await d.waitFor('the first account\'s history', async () => {
      const ids = (await tasks()).map((t) => t.id);
      return mine.every((id) => ids.includes(id)) ? ids : null;
    }, 15000).catch(() => null);
    check('the first account gets its tasks back', !!back, { mine, back: (await tasks()).map((t) => t.id) });
  } catch (e) {
    await reportBreak(check, d, OUT, 'lifecycle_more_e2e', e);
  } finally {
    if (unlock) await unlock();
    await endRun({ d, driverProcess, sim, home });
  }
  tally.finish();
}

main();
