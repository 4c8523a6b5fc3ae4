// End-to-end run of the backup page in the real console against a simulated box with a backup store: backups
// one at a time and as a task (cancelled after the first), downloads through GTK's own folder chooser (typed by
// xdotool) with cancel, resume and partial removal, restore into a free slot, deletion. Run under
//   dbus-run-session -- xvfb-run -a node backup_e2e.mjs --console <binary> --sim <sim.mjs> --out <folder> [--driver D]
// Everything talks to loopback only.
import { spawn } from 'node:child_process';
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

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-backup-e2e-'));
  const dl = path.join(home, 'downloads');
  fs.mkdirSync(dl);
  const sim = await startSim(path.resolve(args.sim));
  const member = await sim.call('POST', '/member', {});
  const apiPort = await freePort();
  const box = await sim.call('POST', '/boxes', { apiPort, agent: false, model: 'c1-sim' });
  const backups = (body) => sim.call('POST', `/boxes/${box.ip}/backups`, body);
  const boxLog = () => sim.call('GET', `/boxes/${box.ip}/requests`);
  const boxFile = async (name) => Buffer.from(await (await fetch(`http://${box.ip}:${apiPort}/backup/download?name=${encodeURIComponent(name)}`)).arrayBuffer());
  await sim.call('POST', `/boxes/${box.ip}/android`, {
    op: 'add',
    instances: [
      { name: 'phone-a', indexNum: 1, androidType: 'V3' },
      { name: 'phone-b', indexNum: 3, androidType: 'V2' },
      { name: 'phone-c', indexNum: 4, androidType: 'V3' },
    ],
  });
  await backups({ op: 'files', name: 'phone-a', files: { 'DCIM/a.txt': 'alpha', 'notes/b.txt': 'bravo' } });
  await backups({ op: 'seed', name: 'empty.tar.gz', size: 0, sizeText: '0B' });
  await backups({ op: 'seed', name: 'half.tar.gz.tmp', size: 4096 });
  await backups({ op: 'seed', name: 'big.tar.gz', size: 2 * 1024 * 1024, sizeText: '900T' });
  await backups({ op: 'seed', name: 'slow.tar.gz', size: 6 * 1024 * 1024, seed: 7 });
  await backups({ op: 'seed', name: 'odd/name.tar.gz', size: 64 });

  const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
  chooserSettings(env);
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, cwd: home, stdio: ['ignore', 'inherit', 'inherit'] });
  const { text, waitText, page, visible, disabled, clickText, tap, messageBox, nameBackup } = pageActions(d);
  // Bodies compared whatever the order of their keys.
  const sorted = (o) => (o && typeof o === 'object' ? JSON.stringify(Object.fromEntries(Object.entries(o).sort(([a], [b]) => (a < b ? -1 : 1)))) : JSON.stringify(o));
  // Closes the open drawer and waits for its overlay to go, which would take the next click.
  const closeDrawer = async () => {
    for (const b of await d.exec(`return [...document.querySelectorAll('.el-drawer__close-btn')].filter((e) => e.offsetParent !== null).slice(0, 1)`)) await d.click(b);
    await d.waitFor('the drawer to close', async () => d.exec(`return ![...document.querySelectorAll('.el-overlay')].some((e) => getComputedStyle(e).display !== 'none' && e.querySelector('.el-drawer'))`), 5000).catch(() => undefined);
  };
  // A slow download of `name` into the download folder, cancelled from the records drawer once it has bytes.
  const downloadThenCancel = async (name) => {
    const part = path.join(dl, `${name}.part`);
    await backups({ op: 'knobs', rateBps: 1024 * 1024 });
    await tap(`[data-test="download-${name}"]`);
    await pickPath('选择备份包保存目录', dl, { folder: true });
    await d.waitFor(`bytes of ${name}`, async () => (fs.existsSync(part) && fs.statSync(part).size > 100000) || null, 20000);
    await d.waitFor('the cancel button', async () => visible('[data-test=task-cancel]'), 10000);
    await tap('[data-test=task-cancel]');
    await waitText('the cancelled download', '已取消', 20000);
    await closeDrawer();
  };
  const posts = async (p) => (await boxLog()).filter((e) => e.method === 'POST' && e.path === p);
  const downloads = async () => (await boxLog()).filter((e) => e.path === '/backup/download');

  try {
    await openSignedIn(d, CONSOLE);
    await page(`await B.cloud().replaceHosts(arguments[0]);`, [{ id: box.deviceId, name: 'box-1', ip: box.ip, port: apiPort, deviceId: box.deviceId }]);
    await d.exec(`location.hash = '#/cloud/backup'`);
    await d.waitFor('the package list', async () => d.exec(`return !!document.querySelector('[data-test="pkg-slow.tar.gz"]')`), 30000);

    // Incomplete packages: marked, and neither restored nor downloaded.
    const marks = await d.exec(`return [...document.querySelectorAll('[data-test=incomplete]')].map((e) => e.closest('tr').querySelector('[data-test^=pkg-]').textContent)`);
    const locked = await Promise.all(['empty.tar.gz', 'half.tar.gz.tmp'].flatMap((n) => [disabled(`[data-test="restore-${n}"]`), disabled(`[data-test="download-${n}"]`)]));
    check('"0B" and ".tar.gz.tmp" rows read 未完成 with restore and download off', JSON.stringify(marks.sort()) === '["empty.tar.gz","half.tar.gz.tmp"]' && locked.every((x) => x === true), { marks, locked });

    // One backup from the slot tab: phone-a as hc-1.
    await clickText('.el-tabs__item', '坑位容器');
    await d.waitFor('the slot tab', async () => visible('[data-test=slot-rows]'), 10000);
    const backUpIn = async (slot) => {
      await tap(`[data-test=slot-tile-${slot}]`);
      await sleep(300);
      await clickText('[data-test=slot-rows] button', '备份');
      await d.waitFor('the backup dialog', async () => visible('[data-test=backup-dialog] [data-test=backup-start]'), 10000);
    };
    await backUpIn(1);
    await nameBackup('hc-1');
    await tap('[data-test=backup-dialog] [data-test=backup-start]');
    const done1 = await waitText('the backup toast', '「hc-1」备份完成', 30000);
    const exports1 = await posts('/android/export');
    check(
      'backing up V3 phone-a as hc-1 sends one POST /android/export {name, exportName} and shows 「hc-1」备份完成',
      done1 && exports1.length === 1 && sorted(exports1[0].body) === sorted({ name: 'phone-a', exportName: 'hc-1' }),
      { done1, bodies: exports1.map((e) => e.body) },
    );
    await clickText('.el-tabs__item', '备份包');
    const listed = await d.waitFor('hc-1 in the list', async () => d.exec(`return !!document.querySelector('[data-test="pkg-hc-1.tar.gz"]') || null`), 15000).catch(() => false);
    check('the list shows hc-1.tar.gz and no same-name warning follows', listed === true && !(await text()).includes('已存在同名备份包'), null);

    // The same name again is asked first; refusing sends nothing.
    await clickText('.el-tabs__item', '坑位容器');
    await backUpIn(1);
    await nameBackup('hc-1');
    await tap('[data-test=backup-dialog] [data-test=backup-start]');
    const asked = await d.waitFor('the overwrite question', async () => d.exec(`return [...document.querySelectorAll('.el-message-box__title')].some((e) => e.textContent.includes('这个名字已存在：hc-1.tar.gz')) || null`), 15000).catch(() => false);
    await messageBox('取消');
    await sleep(500);
    check('a taken name asks "这个名字已存在：hc-1.tar.gz" first and refusing exports nothing', asked === true && (await posts('/android/export')).length === 1, null);
    await clickText('[data-test=backup-dialog] .el-dialog__footer button', '取消');

    // A V2 instance exports through the V2 path.
    await backUpIn(3);
    await tap('[data-test=backup-dialog] [data-test=backup-start]');
    await d.waitFor('the V2 export', async () => ((await posts('/androidV2/export')).length ? true : null), 20000).catch(() => undefined);
    await d.waitFor('the dialog to close', async () => !(await visible('[data-test=backup-dialog] [data-test=backup-start]')) || null, 30000).catch(() => undefined);
    const v2 = await posts('/androidV2/export');
    check('a V2 instance uses /androidV2/export', v2.length === 1 && v2[0].body?.name === 'phone-b', v2.map((e) => e.body));

    // Three at once as a task; "停止后续备份" during the first: 1 success, 2 cancelled.
    await backups({ op: 'knobs', frameDelayMs: 400 });
    await clickText('.el-tabs__item', '备份包');
    await tap('[data-test=new-backup]');
    await d.waitFor('the batch dialog', async () => visible('[data-test=backup-dialog] [data-test=backup-start]'), 10000);
    // The targets fold to their summary when all are preselected: 查看并调整 opens them.
    if (!(await d.exec(`return !!document.querySelector('[data-test=backup-dialog] [data-test=backup-targets] .el-collapse-item.is-active')`))) {
      await tap('[data-test=backup-dialog] [data-test=adjust-targets]');
    }
    await d.waitFor('the target list', async () => d.exec(`return [...document.querySelectorAll('[data-test=backup-dialog] .el-link')].some((e) => e.offsetParent !== null && e.textContent.trim() === '全选') || null`), 10000);
    await clickText('[data-test=backup-dialog] a, [data-test=backup-dialog] .el-link', '全选');
    await tap('[data-test=backup-dialog] [data-test=backup-start]');
    const drawer = await d.waitFor('the records drawer', async () => visible('[data-test=task-cancel]'), 15000).then(() => true, () => false);
    const title = await d.exec(`return document.querySelector('[data-test=task-select]')?.textContent || ''`);
    await tap('[data-test=task-cancel]');
    const ended = await waitText('the cancelled task', '部分成功', 40000);
    const rows = await d.exec(`return [...document.querySelectorAll('[data-test=task-rows] tbody tr')].map((r) => r.children[3].textContent.trim())`);
    check('three instances: a task whose cancel in the first gives 1 成功 and 2 已取消', drawer && title.includes('备份任务 · ') && title.includes('phone-a、phone-b、phone-c') && ended && JSON.stringify(rows) === '["成功","已取消","已取消"]', { drawer, title, ended, rows });
    await backups({ op: 'knobs', frameDelayMs: 0 });
    await closeDrawer();
    await sleep(500);

    // Not enough room: nothing requested.
    const before = (await downloads()).length;
    await tap('[data-test="download-big.tar.gz"]');
    await pickPath('选择备份包保存目录', dl, { folder: true });
    const short = await waitText('the disk warning', '目标盘空间不足：还差', 15000);
    check('a package over the free space is refused with 目标盘空间不足 and nothing requested', short && (await downloads()).length === before, null);

    // A package name this computer cannot hold ("/") is refused before anything is requested.
    await tap('[data-test="download-odd/name.tar.gz"]');
    await pickPath('选择备份包保存目录', dl, { folder: true });
    const refused = await waitText('the name warning', '这些包名含当前系统不允许的字符，请先在盒子上改名：odd/name.tar.gz', 15000);
    check('a package named with "/" is refused and nothing requested', refused && (await downloads()).length === before && !fs.readdirSync(dl).some((f) => f.startsWith('odd')), fs.readdirSync(dl));

    // A download lands byte-identical.
    await tap('[data-test="download-hc-1.tar.gz"]');
    await pickPath('选择备份包保存目录', dl, { folder: true });
    const saved = await waitText('the saved question', `已保存到 ${path.join(dl, 'hc-1.tar.gz')}`, 30000);
    await messageBox('取消').catch(() => undefined);
    await closeDrawer();
    const same = saved && fs.existsSync(path.join(dl, 'hc-1.tar.gz')) && fs.readFileSync(path.join(dl, 'hc-1.tar.gz')).equals(await boxFile('hc-1.tar.gz'));
    check('a downloaded package is byte-identical to the box store', same, fs.readdirSync(dl));

    // A cancelled download keeps its partial; 继续下载 resumes it with a Range from the partial's size.
    await downloadThenCancel('slow.tar.gz');
    const bar = await waitText('the partials bar', '有未完成的下载（1 个 · 共', 15000);
    const partSize = fs.statSync(path.join(dl, 'slow.tar.gz.part')).size;
    check('a cancel keeps the .part and the bar reads 有未完成的下载（1 个 · 共 …）', bar && partSize > 0, partSize);
    await backups({ op: 'knobs', rateBps: null });
    await tap('[data-test=partial-resume]');
    const resumed = await waitText('the resumed download', `已保存到 ${path.join(dl, 'slow.tar.gz')}`, 30000);
    await messageBox('取消').catch(() => undefined);
    await closeDrawer();
    const ranges = (await downloads()).filter((e) => e.query.includes('slow.tar.gz')).map((e) => e.headers?.range ?? null);
    const whole = fs.existsSync(path.join(dl, 'slow.tar.gz')) && fs.readFileSync(path.join(dl, 'slow.tar.gz')).equals(await boxFile('slow.tar.gz'));
    check('继续下载 sends Range bytes=<part size>- and the file is byte-identical', resumed && ranges.includes(`bytes=${partSize}-`) && whole, { ranges, partSize });

    // A partial whose package was overwritten on the box since (same name, new bytes) is not resumed: it is
    // removed and the download starts over.
    await backups({ op: 'seed', name: 'over.tar.gz', size: 6 * 1024 * 1024, seed: 3, mtimestamp: 1700000000 });
    await tap('[data-test=refresh]');
    await d.waitFor('over.tar.gz listed', async () => d.exec(`return !!document.querySelector('[data-test="download-over.tar.gz"]') || null`), 15000);
    await downloadThenCancel('over.tar.gz');
    await backups({ op: 'knobs', rateBps: null });
    await backups({ op: 'seed', name: 'over.tar.gz', size: 6 * 1024 * 1024, seed: 5, mtimestamp: 1700003600 });
    await tap('[data-test=refresh]');
    await waitText('the partials bar', '有未完成的下载（1 个', 15000);
    // The bar was there before the refresh: wait for the new package's time in its row, or 继续下载 could still
    // read the old listing and resume the old bytes.
    await d.waitFor('the new over.tar.gz listed', async () =>
      d.exec(`const t = new Date(arguments[0] * 1000); const p = (n) => String(n).padStart(2, '0');
        const when = t.getFullYear() + '-' + p(t.getMonth() + 1) + '-' + p(t.getDate()) + ' ' + p(t.getHours()) + ':' + p(t.getMinutes());
        const row = document.querySelector('[data-test="pkg-over.tar.gz"]')?.closest('tr');
        return (!!row && row.textContent.includes(when)) || null`, 1700003600), 15000);
    const overBefore = (await downloads()).length;
    await tap('[data-test=partial-resume]');
    const overSaved = await waitText('the restarted download', `已保存到 ${path.join(dl, 'over.tar.gz')}`, 30000);
    await messageBox('取消').catch(() => undefined);
    const restartNote = (await text()).includes('「over.tar.gz」的残片不是这个备份包的');
    await closeDrawer();
    const overRanges = (await downloads()).slice(overBefore).map((e) => e.headers?.range ?? null);
    const overSame = fs.readFileSync(path.join(dl, 'over.tar.gz')).equals(await boxFile('over.tar.gz'));
    check('a partial of a package overwritten since is removed and the download starts over (no Range), noted', overSaved && overSame && restartNote && overRanges.every((r) => r === null), { overSaved, overSame, restartNote, overRanges });

    // 删除残片 removes a left partial.
    fs.writeFileSync(path.join(dl, 'hc-1.tar.gz.part'), 'x'.repeat(100));
    await d.exec(`location.hash = '#/cloud/devices'`);
    await sleep(500);
    await d.exec(`location.hash = '#/cloud/backup'`);
    await waitText('the partials bar', '有未完成的下载（1 个', 20000);
    await tap('[data-test=partial-remove]');
    const removed = await waitText('the removal toast', '已删除 1 个未完成的下载', 10000);
    check('删除残片 shows 已删除 1 个未完成的下载 and removes the file', removed && !fs.existsSync(path.join(dl, 'hc-1.tar.gz.part')), fs.readdirSync(dl));

    // Restore of the V3 package into the free slot 2, started: importLocal, renamed (phone-a is taken), running.
    await d.waitFor('hc-1 in the list', async () => d.exec(`return !!document.querySelector('[data-test="restore-hc-1.tar.gz"]') || null`), 15000);
    await tap('[data-test="restore-hc-1.tar.gz"]');
    await d.waitFor('the restore dialog', async () => visible('[data-test=restore-dialog] [data-test=restore-start]'), 10000);
    await d.waitFor('slot 2 chosen', async () => ((await d.exec(`return document.querySelector('[data-test=restore-target]').textContent`)).includes('坑位 2') ? true : null), 10000);
    await d.click('[data-test=boot-switch]');
    await tap('[data-test=restore-dialog] [data-test=restore-start]');
    const restored = await waitText('the restore toast', '已恢复到坑位 2（已开机）', 60000);
    const imports = await posts('/android/importLocal');
    const first = imports[0]?.body ?? null;
    const warned = (await text()).includes('坑位 2 的机器原名已被占用，已改名为「hc-1-1」');
    const files = await backups({ op: 'read', name: 'hc-1-1' }).catch((e) => String(e));
    const list = (await page(`return await B.boxApi.listIncludingStopped(arguments[0]);`, { id: box.deviceId, name: 'box-1', ip: box.ip, port: apiPort })).list;
    const inSlot2 = list.find((p) => p.name === 'hc-1-1');
    check(
      'restore: /android/importLocal {backupName, indexNum 2, keepMac, keepPorts, start true}, renamed and warned, running with phone-a\'s files',
      restored &&
        sorted(first) === sorted({ backupName: 'hc-1.tar.gz', indexNum: 2, keepMac: true, keepPorts: true, start: true }) &&
        warned &&
        files?.['DCIM/a.txt'] === 'alpha' &&
        inSlot2?.status === 'running' &&
        Number(inSlot2?.indexNum) === 2,
      { bodies: imports.map((e) => e.body), warned, files, inSlot2 },
    );

    // A V2 package into two slots: the box cannot fetch its own package, so the first slot asks once (结果未知),
    // downloads it to a chosen folder and uploads it; the second tries the box again, then uploads unasked.
    const hostCfg = { id: box.deviceId, name: 'box-1', ip: box.ip, port: apiPort };
    const v2Name = (await page(`return await B.boxApi.listBackups(null, arguments[0]);`, hostCfg)).list.map((b) => b.name).find((n) => n.startsWith('phone-b-'));
    await backups({ op: 'knobs', fetchFails: 'connection refused' });
    await tap(`[data-test="restore-${v2Name}"]`);
    await d.waitFor('the restore dialog', async () => visible('[data-test=restore-dialog] [data-test=restore-start]'), 10000);
    await d.waitFor('slot 5 chosen', async () => ((await d.exec(`return document.querySelector('[data-test=restore-target]').textContent`)).includes('坑位 5') ? true : null), 10000);
    await tap('[data-test=restore-dialog] [data-test=slot-6]');
    await tap('[data-test=restore-dialog] [data-test=restore-start]');
    const unknown = await d.waitFor('the 结果未知 question', async () => d.exec(`return [...document.querySelectorAll('.el-message-box__title')].some((e) => e.textContent.includes('结果未知')) || null`), 30000).catch(() => false);
    await messageBox('选择备份包保存目录');
    await pickPath('选择备份包保存目录', dl, { folder: true });
    const twoDone = await waitText('the two-slot restore toast', '已恢复到坑位 5、6（未开机，机器保持待机）', 90000);
    const byUrl = await posts('/androidV2/importByUrl');
    const uploaded = await posts('/androidV2/import');
    const after = (await page(`return await B.boxApi.listIncludingStopped(arguments[0]);`, hostCfg)).list;
    const placed = ['phone-b-1', 'phone-b-2'].map((n) => Number(after.find((p) => p.name === n)?.indexNum));
    check(
      'a V2 package into two slots: importByUrl twice, 结果未知 asked once, downloaded once, uploaded twice to /androidV2/import as <base>-1 and <base>-2',
      unknown === true && twoDone && byUrl.length === 2 && uploaded.length === 2 && JSON.stringify(placed) === '[5,6]' && fs.existsSync(path.join(dl, v2Name)),
      { unknown, twoDone, byUrl: byUrl.length, uploaded: uploaded.length, placed, v2Name },
    );
    await backups({ op: 'knobs', fetchFails: null });

    // The slot tab's start: phone-b-1 stands alone in slot 5, so it offers 开机 through the slot action dialog.
    await clickText('.el-tabs__item', '坑位容器');
    await d.waitFor('the slot tab', async () => visible('[data-test=slot-rows]'), 10000);
    await tap('[data-test=slot-tile-5]');
    await d.waitFor('the start button', async () => visible('[data-test="slot-power-phone-b-1"]'), 10000);
    const offered = await d.exec(`return document.querySelector('[data-test="slot-power-phone-b-1"]').textContent.trim()`);
    await tap('[data-test="slot-power-phone-b-1"]');
    await d.waitFor('the slot action dialog', async () => visible('[data-test=slot-go]'), 10000);
    await tap('[data-test=slot-go]');
    await d.waitFor('the start request', async () => ((await posts('/android/start')).length ? true : null), 20000).catch(() => undefined);
    const starts = await posts('/android/start');
    const tileRuns = await d
      .waitFor('slot 5 running', async () => ((await d.exec(`return document.querySelector('[data-test=slot-tile-5]').textContent`)).includes('运行中') ? true : null), 15000)
      .catch(() => false);
    check(
      'the slot tab offers 开机 for a lone stopped instance, starts it and shows the slot running',
      offered === '开机' && starts.some((e) => e.body?.name === 'phone-b-1') && tileRuns === true,
      { offered, starts: starts.map((e) => e.body), tileRuns },
    );
    await clickText('.el-tabs__item', '备份包');

    // Delete a package.
    await tap('[data-test="delete-hc-1.tar.gz"]');
    await messageBox('删除');
    const deleted = await waitText('the delete toast', '已删除 hc-1.tar.gz', 15000);
    const gone = (await boxLog()).some((e) => e.method === 'DELETE' && e.path === '/backup' && e.query.includes('hc-1.tar.gz'));
    check('deleting a package sends DELETE /backup?name= and shows 已删除 hc-1.tar.gz', deleted && gone, null);
  } catch (e) {
    await reportBreak(check, d, args.out, 'shell_backup_e2e', e);
  }
  await endRun({ d, driverProcess, sim, home });
  tally.finish();
}

main();
