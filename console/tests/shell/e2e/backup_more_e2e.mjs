// More of the backup page in the real console against simulated boxes: a backup's progress held at pack 5/10,
// a backup whose stream a box outage cuts (结果未知, then settled from the box's store), a restore whose running instance never stops in time (the next slot still restored), a restore from a file of
// this computer whose instance does not boot within the wait, and the box states (stale bar, offline panel,
// switching boxes by hand and automatically). Run under
//   dbus-run-session -- xvfb-run -a node backup_more_e2e.mjs --console <binary> --sim <sim.mjs> --out <folder> [--driver D]
// Everything talks to loopback only.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './loopback.mjs';
import { chooserSettings, pickPath } from './gtk_input.mjs';
import { cliArgs, endRun, openSignedIn, privateHomeEnv, reportBreak, startSim, Tally } from './run_support.mjs';
import { pageActions } from './page_actions.mjs';
import { Driver, sleep } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const DRIVER = args.driver || 'WebKitWebDriver';
const tally = new Tally();
const check = tally.check;

// A package made on this computer the way the box packs one: the container's /sdcard and its record.
function localPackage(dir, name, files) {
  const work = fs.mkdtempSync(path.join(dir, 'pack-'));
  for (const [p, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(work, 'sdcard', p)), { recursive: true });
    fs.writeFileSync(path.join(work, 'sdcard', p), text);
  }
  fs.writeFileSync(path.join(work, 'sim-meta.json'), JSON.stringify({ name, androidType: 'V3' }));
  const file = path.join(dir, `${name}.tar.gz`);
  const r = spawnSync('tar', ['-czf', file, '-C', work, 'sdcard', 'sim-meta.json']);
  if (r.status !== 0) throw new Error(`tar failed: ${r.stderr}`);
  fs.rmSync(work, { recursive: true, force: true });
  return file;
}

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-backup-more-e2e-'));
  const pkgFile = localPackage(home, 'local-a', { 'DCIM/l.txt': 'lima' });
  const sim = await startSim(path.resolve(args.sim));
  const member = await sim.call('POST', '/member', {});
  const newBox = async (name) => {
    const apiPort = await freePort();
    const box = await sim.call('POST', '/boxes', { apiPort, agent: false, model: 'c1-sim' });
    return { ...box, apiPort, host: { id: box.deviceId, name, ip: box.ip, port: apiPort, deviceId: box.deviceId } };
  };
  const box1 = await newBox('box-1');
  const box2 = await newBox('box-2');
  const backups = (box, body) => sim.call('POST', `/boxes/${box.ip}/backups`, body);
  const android = (box, body) => sim.call('POST', `/boxes/${box.ip}/android`, body);
  const boxLog = (box) => sim.call('GET', `/boxes/${box.ip}/requests`);
  const posts = async (p) => (await boxLog(box1)).filter((e) => e.method === 'POST' && e.path === p);
  await android(box1, {
    op: 'add',
    instances: [
      { name: 'phone-a', indexNum: 1, androidType: 'V3' },
      { name: 'phone-s', indexNum: 2, androidType: 'V3' },
    ],
  });
  await backups(box1, { op: 'files', name: 'phone-a', files: { 'DCIM/a.txt': 'alpha' } });
  await backups(box2, { op: 'seed', name: 'box2-only.tar.gz', size: 1024 });

  const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
  chooserSettings(env);
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, cwd: home, stdio: ['ignore', 'inherit', 'inherit'] });
  const { text, waitText, page, visible, disabled, clickText, tap, messageBox, nameBackup } = pageActions(d);
  const list = async (box) => (await page(`return await B.boxApi.listIncludingStopped(arguments[0]);`, box.host)).list;
  const restoreOpen = () => d.waitFor('the restore dialog', async () => visible('[data-test=restore-dialog] [data-test=restore-start]'), 10000);
  const restoreClosed = (ms) => d.waitFor('the restore dialog to close', async () => !(await visible('[data-test=restore-dialog] [data-test=restore-start]')) || null, ms).then(() => true, () => false);

  try {
    await openSignedIn(d, CONSOLE);
    await page(`await B.cloud().replaceHosts(arguments[0]);`, [box1.host, box2.host]);
    await d.exec(`location.hash = '#/cloud/backup'`);
    await d.waitFor('the package list', async () => visible('[data-test=new-backup]'), 30000);

    // A backup whose stream rests after pack 5/10: the pane holds 90 % on the pack step, never going back.
    await backups(box1, { op: 'knobs', holdAt: { stage: 'pack', current: 5, ms: 6000 } });
    await clickText('.el-tabs__item', '坑位容器');
    await d.waitFor('the slot tab', async () => visible('[data-test=slot-rows]'), 10000);
    await tap('[data-test=slot-tile-1]');
    await sleep(300);
    await clickText('[data-test=slot-rows] button', '备份');
    await d.waitFor('the backup dialog', async () => visible('[data-test=backup-dialog] [data-test=backup-start]'), 10000);
    await nameBackup('hc-h');
    await tap('[data-test=backup-dialog] [data-test=backup-start]');
    const seen = [];
    const pane = () =>
      d.exec(`const p = document.querySelector('[data-test=backup-dialog] [data-test=progress]'); if (!p) return null;
        return { percent: p.querySelector('[data-test=progress-percent]')?.textContent.trim() ?? '', step: p.querySelector('li.current')?.textContent.trim() ?? '' };`);
    let held = 0;
    await d
      .waitFor('the backup to finish', async () => {
        const s = await pane();
        if (s) seen.push(s);
        if (s?.percent === '90%' && s.step === '打包') held += 1;
        return (await text()).includes('「hc-h」备份完成') || null;
      }, 40000)
      .catch(() => undefined);
    const percents = seen.map((s) => parseInt(s.percent, 10)).filter((n) => !Number.isNaN(n));
    const monotone = percents.every((n, i) => i === 0 || n >= percents[i - 1]);
    check(
      'an export resting after pack 5/10 shows 90 % on the 打包 step while the stream rests there, never going back, then 「hc-h」备份完成',
      held >= 3 && monotone && (await text()).includes('「hc-h」备份完成'),
      { held, monotone, tail: seen.slice(-5) },
    );
    await backups(box1, { op: 'knobs', holdAt: null });

    // A backup whose stream the box's outage cuts while it rests in 压缩镜像: the pane reads 结果未知 with a Chinese
    // reason (none of the relay's English), and once the box answers again and lists the package it is settled.
    await backups(box1, { op: 'knobs', holdAt: { stage: 'gzip', current: 0, ms: 8000 } });
    await d.exec(`document.querySelectorAll('.el-message').forEach((m) => m.remove())`);
    await clickText('[data-test=slot-rows] button', '备份');
    await d.waitFor('the backup dialog', async () => visible('[data-test=backup-dialog] [data-test=backup-start]'), 10000);
    await nameBackup('hc-cut');
    await tap('[data-test=backup-dialog] [data-test=backup-start]');
    const compressing = await d.waitFor('the compress step', async () => ((await pane())?.step === '压缩镜像' ? true : null), 30000).then(() => true, () => false);
    await android(box1, { op: 'down' });
    const cutPane = () =>
      d.exec(`const dlg = document.querySelector('[data-test=backup-dialog]'); const p = dlg?.querySelector('[data-test=progress]');
        return p ? { state: p.querySelector('[data-test=progress-state]').textContent.trim(), error: p.querySelector('[data-test=progress-error]')?.textContent.trim() ?? '',
          settling: !!dlg.querySelector('[data-test=backup-settling]'), text: document.body.innerText } : null;`);
    const cut = await d.waitFor('结果未知', async () => ((await cutPane())?.state === '结果未知' ? cutPane() : null), 30000).catch(() => cutPane());
    check(
      'a backup stream cut by the box outage shows 结果未知 with the Chinese reason pointing to 备份中心 and no relay English, and looks for the package',
      compressing && cut?.state === '结果未知' && cut.error.includes('请到备份中心核对') && cut.settling && !/sse|stream|transfer/i.test(cut.text),
      { compressing, cut: cut && { ...cut, text: cut.text.slice(-400) } },
    );
    await android(box1, { op: 'up' });
    const settled = await waitText('the settled toast', '「hc-cut」备份完成', 60000);
    const cutClosed = await d.waitFor('the dialog to close', async () => !(await visible('[data-test=backup-dialog] [data-test=backup-start]')) || null, 20000).then(() => true, () => false);
    const cutStored = (await page(`return await B.boxApi.listBackups(null, arguments[0]);`, box1.host))?.list?.map((b) => b.name) ?? [];
    check('once the box answers again and lists hc-cut.tar.gz, the dialog settles: 「hc-cut」备份完成 and it closes', settled && cutClosed && cutStored.includes('hc-cut.tar.gz'), { settled, cutClosed, cutStored });
    await backups(box1, { op: 'knobs', holdAt: null });
    await page(`await B.monitor().probeNow(arguments[0], true);`, box1.host);
    await clickText('.el-tabs__item', '备份包');

    // Restore with boot on into slot 2 (phone-s runs there and takes 30 s to stop) and slot 3: slot 2 fails
    // after the 20 s wait with "等待 phone-s 关机超时", slot 3 is still restored and started.
    await android(box1, { op: 'knobs', stopMs: 30000 });
    await d.waitFor('hc-h in the list', async () => d.exec(`return !!document.querySelector('[data-test="restore-hc-h.tar.gz"]') || null`), 15000);
    await tap('[data-test="restore-hc-h.tar.gz"]');
    await restoreOpen();
    await d.waitFor('slot 3 chosen', async () => ((await d.exec(`return document.querySelector('[data-test=restore-target]').textContent`)).includes('坑位 3') ? true : null), 10000);
    await tap('[data-test=restore-dialog] [data-test=slot-2]');
    await d.click('[data-test=boot-switch]');
    await tap('[data-test=restore-dialog] [data-test=restore-start]');
    await d.waitFor('the stop question', async () => d.exec(`return [...document.querySelectorAll('.el-message-box__title')].some((e) => e.textContent.includes('先关闭在跑的云机？')) || null`), 15000);
    await messageBox('关闭并恢复');
    const t0 = Date.now();
    const partial = await waitText('the partial toast', '1 个坑位已恢复，1 个失败（原因见进度区）', 60000);
    const waited = Date.now() - t0;
    const paneError = await d.exec(`return document.querySelector('[data-test=restore-dialog] [data-test=progress-error]')?.textContent ?? ''`);
    const imports = await posts('/android/importLocal');
    const stops = (await posts('/android/stop')).map((e) => e.body?.name);
    const afterStop = await list(box1);
    const restored3 = afterStop.find((p) => Number(p.indexNum) === 3);
    check(
      'a running instance that does not stop within 20 s fails its slot with 等待 phone-s 关机超时; the next slot is restored and running',
      partial &&
        waited >= 19000 &&
        paneError.includes('坑位 2 —— 等待 phone-s 关机超时') &&
        stops.includes('phone-s') &&
        imports.length === 1 &&
        imports[0].body?.indexNum === 3 &&
        imports[0].body?.start === true &&
        restored3?.status === 'running',
      { partial, waited, paneError, stops, bodies: imports.map((e) => e.body), restored3 },
    );
    await clickText('[data-test=restore-dialog] .el-dialog__footer button', '取消');
    await restoreClosed(10000);
    await android(box1, { op: 'knobs', stopMs: 0 });

    // 从本机恢复: a package of this computer, uploaded by the console; its instance boots slower than the 20 s
    // wait, so the restore ends with the pending warning.
    await backups(box1, { op: 'knobs', bootDelayMs: 60000 });
    await tap('[data-test=restore-local]');
    await pickPath('选择备份包', pkgFile);
    await restoreOpen();
    const routeTag = (await d.exec(`return document.querySelector('[data-test=restore-dialog]').innerText`)).includes('从本机上传备份，会占用你的网络');
    await d.waitFor('slot 4 chosen', async () => ((await d.exec(`return document.querySelector('[data-test=restore-target]').textContent`)).includes('坑位 4') ? true : null), 10000);
    await d.click('[data-test=boot-switch]');
    await tap('[data-test=restore-dialog] [data-test=restore-start]');
    const pending = await waitText('the pending warning', '恢复完成，但坑位 4 的机器未确认启动完成 —— 请到云机列表核对', 60000);
    const uploads = await posts('/android/import');
    const files = await backups(box1, { op: 'read', name: 'local-a' }).catch((e) => String(e));
    const localA = (await list(box1)).find((p) => p.name === 'local-a');
    const closed = await restoreClosed(10000);
    check(
      '从本机恢复 uploads the chosen file to /android/import into slot 4; a boot slower than the wait gives 恢复完成，但坑位 4 的机器未确认启动完成',
      routeTag && pending && closed && uploads.length === 1 && /indexNum=4/.test(uploads[0].query) && files?.['DCIM/l.txt'] === 'lima' && localA?.status === 'running',
      { routeTag, pending, closed, queries: uploads.map((e) => e.query), files, localA },
    );
    await backups(box1, { op: 'knobs', bootDelayMs: 0 });

    // Stale: the listed box stops answering; the monitor's next probe (run at once here rather than after its
    // minute) finds it offline and the list stays, read-only.
    const probe = (box) => page(`await B.monitor().probeNow(arguments[0], true);`, box.host);
    await android(box1, { op: 'down' });
    await probe(box1);
    const staleBar = await d
      .waitFor('the stale bar', async () => ((await visible('[data-test=stale]')) ? d.exec(`return document.querySelector('[data-test=stale]').innerText`) : null), 20000)
      .catch(() => '');
    const locked = await Promise.all(['[data-test=new-backup]', '[data-test=restore-local]', '[data-test="restore-hc-h.tar.gz"]'].map(disabled));
    const kept = await visible('[data-test="pkg-hc-h.tar.gz"]');
    check(
      'a box lost after loading shows the stale bar 盒子连接已断开，当前列表可能不是最新；操作已暂时禁用。 and keeps its list read-only',
      staleBar.includes('盒子连接已断开，当前列表可能不是最新；操作已暂时禁用。') && staleBar.includes('最后检测：') && kept && locked.every((x) => x === true),
      { staleBar, kept, locked },
    );
    await android(box1, { op: 'up' });
    await clickText('[data-test=stale] button', '重新检测');
    const back = await d.waitFor('the list back', async () => (!(await visible('[data-test=stale]')) && (await disabled('[data-test=new-backup]')) === false) || null, 20000).then(() => true, () => false);
    check('重新检测 on a box answering again lifts the stale bar and the actions', back, null);

    // The offline panel: a box never read that the monitor found not answering; 切换到其他盒子 goes to the
    // online one.
    await android(box2, { op: 'down' });
    await probe(box2);
    await d.click('[data-test=box-select]');
    await d.waitFor('the box options', async () => d.exec(`return [...document.querySelectorAll('.el-select-dropdown__item')].some((e) => e.offsetParent !== null)`), 5000);
    await d.click({ css: '.el-select-dropdown__item', has: 'box-2' });
    const hint = `连接不上 box-2（${box2.ip}:${box2.apiPort}），无法读取备份列表。请检查盒子电源和网络后重试。`;
    const panel = await d
      .waitFor('the offline panel', async () => ((await visible('[data-test=offline]')) ? d.exec(`return document.querySelector('[data-test=offline]').innerText`) : null), 20000)
      .catch(() => '');
    check('a box that does not answer shows the offline panel with 连接不上 box-2（…）… and 重新检测 / 切换到其他盒子', panel.includes(hint) && panel.includes('重新检测') && panel.includes('切换到其他盒子'), panel);
    await clickText('[data-test=offline] button', '切换到其他盒子');
    const byHand = await waitText('the switch toast', '已从 box-2 切换到 box-1', 10000);
    const onBox1 = await d.waitFor('box-1 listed', async () => visible('[data-test="pkg-hc-h.tar.gz"]'), 15000).then(() => true, () => false);
    check('切换到其他盒子 goes to the online box: 已从 box-2 切换到 box-1 and its list', byHand && onBox1, { byHand, onBox1 });

    // Automatic switch: on, box-2 answering again; box-1 going offline moves the page to box-2.
    await android(box2, { op: 'up' });
    await probe(box2);
    await d.click('.backup-head .el-switch');
    await sleep(300);
    await android(box1, { op: 'down' });
    await probe(box1);
    const auto = await waitText('the automatic switch toast', '已从 box-1 切换到 box-2', 20000);
    const onBox2 = await d.waitFor('box-2 listed', async () => visible('[data-test="pkg-box2-only.tar.gz"]'), 15000).then(() => true, () => false);
    const stored = await d.exec(`return localStorage.getItem('vornale.backup.autoSwitchOnline')`);
    check('自动切盒 on: the active box going offline switches to the online one (已从 box-1 切换到 box-2) and lists its packages', auto && onBox2 && stored === '1', { auto, onBox2, stored });

    // Turned on while the chosen box is already offline (no status change to react to): it switches too.
    const autoSwitch = () => d.click('.backup-head .el-switch');
    await autoSwitch();
    await d.exec(`document.querySelectorAll('.el-message').forEach((e) => e.remove())`);
    await d.click('[data-test=box-select]');
    await d.waitFor('the box options', async () => d.exec(`return [...document.querySelectorAll('.el-select-dropdown__item')].some((e) => e.offsetParent !== null)`), 5000);
    await d.click({ css: '.el-select-dropdown__item', has: 'box-1' });
    const offlineAgain = await d.waitFor('the offline panel of box-1', async () => visible('[data-test=offline]'), 20000).then(() => true, () => false);
    await autoSwitch();
    const late = await waitText('the switch on turning it on', '已从 box-1 切换到 box-2', 10000);
    const backOn2 = await d.waitFor('box-2 listed', async () => visible('[data-test="pkg-box2-only.tar.gz"]'), 15000).then(() => true, () => false);
    check('自动切盒 turned on while the chosen box is offline switches at once (已从 box-1 切换到 box-2)', offlineAgain && late && backOn2, { offlineAgain, late, backOn2 });
    await android(box1, { op: 'up' });
  } catch (e) {
    await reportBreak(check, d, args.out, 'shell_backup_more_e2e', e);
  }
  await endRun({ d, driverProcess, sim, home });
  tally.finish();
}

main();
