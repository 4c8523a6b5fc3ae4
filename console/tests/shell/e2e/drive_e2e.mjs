// End-to-end run of the drive page's imports in the real console: a folder picked in GTK's own chooser (typed by
// xdotool) and a folder dropped from another GTK window, both uploading into the drive; a drag that only passes
// over the window uploads nothing; the devices page's drive transfer pushes to the picked slots. Run under
//   dbus-run-session -- xvfb-run -a node drive_e2e.mjs --console <binary> --sim <sim.mjs> --out <folder> [--driver D]
// Everything talks to loopback only.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './loopback.mjs';
import { pageActions } from './page_actions.mjs';
import { chooserSettings, pickPath, startDragSource } from './gtk_input.mjs';
import { cliArgs, endRun, filesUnder, openSignedIn, privateHomeEnv, reportBreak, startSim, Tally } from './run_support.mjs';
import { Driver, sleep } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const DRIVER = args.driver || 'WebKitWebDriver';
const tally = new Tally();
const check = tally.check;

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-drive-e2e-'));
  const picked = path.join(home, 'picked');
  const dropped = path.join(home, 'dropped');
  fs.mkdirSync(path.join(picked, 'sub'), { recursive: true });
  fs.mkdirSync(dropped);
  fs.writeFileSync(path.join(picked, 'one-and-a-half.txt'), 'k'.repeat(1536));
  fs.writeFileSync(path.join(picked, 'sub', 'inner.txt'), 'inner');
  fs.writeFileSync(path.join(picked, '.hidden'), 'hidden');
  fs.writeFileSync(path.join(dropped, 'one-and-a-half.txt'), 'k'.repeat(1536));
  fs.writeFileSync(path.join(dropped, 'fresh.txt'), 'fresh');
  const sim = await startSim(path.resolve(args.sim));
  const member = await sim.call('POST', '/member', {});
  // A box for pushes: one instance that takes files, one stopped and one without its file port.
  const apiPort = await freePort();
  // Other runs on this machine may hold an address's instance ports: the next box (address) is tried then.
  let box = null;
  let pixel = null;
  for (let i = 0; i < 6 && !pixel; i += 1) {
    box = await sim.call('POST', '/boxes', { apiPort, agent: false, slots: 4 });
    pixel = await sim.call('POST', `/boxes/${box.ip}/instances`, { slot: 3, name: 'pixel' }).catch((e) => (String(e).includes('EADDRINUSE') ? null : Promise.reject(e)));
  }
  await sim.call('POST', `/boxes/${box.ip}/android`, { op: 'add', instances: [{ name: 'idle', indexNum: 1, status: 'exited' }, { name: 'noapi', indexNum: 2 }] });
  await sim.call('POST', `/boxes/${box.ip}/backups`, { op: 'dropPort', name: 'noapi', port: '9082/tcp' });
  const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
  chooserSettings(env);
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, cwd: home, stdio: ['ignore', 'inherit', 'inherit'] });
  const hash = () => d.exec('return location.hash');
  const visible = (css) => d.exec(`const e = document.querySelector(arguments[0]); return !!e && e.offsetParent !== null`, css);
  const uploads = () => d.exec(`return [...document.querySelectorAll('[data-test^="upload-"]')].filter((e) => e.classList.contains('upload-entry')).map((e) => e.getAttribute('data-test').slice(7) + (e.querySelector('[data-test=dup]') ? ':dup' : ''))`);
  const waitUploads = (want, ms = 30000) =>
    d.waitFor('the uploads', async () => {
      const u = await uploads();
      return want.every((w) => u.includes(w)) ? u : null;
    }, ms).catch(async () => uploads());
  let source = null;

  const { closeAll } = pageActions(d);
  try {
    await openSignedIn(d, CONSOLE);
    const hosted = await d.run(`await window.__vornaleBoxes.cloud().replaceHosts(arguments[0]);`, [{ id: box.deviceId, name: 'box-1', ip: box.ip, port: apiPort, deviceId: box.deviceId }]);
    if (hosted.err !== undefined) throw new Error(hosted.err);
    await d.exec(`location.hash = '#/cloud/drive'`);
    await d.waitFor('the drive page', async () => visible('[data-test=side-folder]'), 30000);

    // A folder picked in the chooser: its files, not the hidden one.
    await d.click('[data-test=side-folder]');
    await pickPath('选择要上传的文件夹', picked, { folder: true });
    const first = await waitUploads(['one-and-a-half.txt', 'inner.txt']);
    check('a picked folder uploads its files and skips hidden ones', first.includes('one-and-a-half.txt') && first.includes('inner.txt') && !first.some((u) => u.startsWith('.hidden')), first);
    for (const b of await d.exec(`return [...document.querySelectorAll('.el-drawer__close-btn')].filter((e) => e.offsetParent !== null).slice(0, 1)`)) await d.click(b);
    const size = await d
      .waitFor('the card size', async () => ((await d.exec('return document.body.innerText')).includes('1.5 KB') ? true : null), 15000)
      .catch(() => false);
    check('1,536 bytes read "1.5 KB"', size === true, null);

    // A drag from another window that only passes over the console uploads nothing and does not navigate.
    source = await startDragSource([dropped], env);
    const rect = await d.wd('GET', '/window/rect');
    const [cx, cy] = [Math.round(rect.x + rect.width / 2), Math.round(rect.y + rect.height * 0.6)];
    const before = (await uploads()).length;
    // The page shows its drop overlay once the drag is over it, live, at a point inside: only then is the release
    // a drop the page must take (or, moved away first, one it must not).
    const overlay = () => visible('[data-test=drop-overlay]');
    await source.drag(cx, cy, { release: false, over: overlay });
    await d.waitFor('the drop overlay to go once the drag left', async () => !(await overlay()), 10000);
    const still = await hash();
    check('a drag that only passes over the page uploads nothing', (await uploads()).length === before && still.startsWith('#/cloud/drive'), { still, n: (await uploads()).length });

    // The same folder dropped: its new file uploads, the copy of a known one is marked 重复.
    await source.drag(cx, cy, { over: overlay });
    const second = await waitUploads(['fresh.txt', 'one-and-a-half.txt:dup']);
    check('a dropped folder uploads through the shell\'s drop: new file, a same-name same-size one marked 重复', second.includes('fresh.txt') && second.includes('one-and-a-half.txt:dup'), second);
    check('the drop did not navigate the window', (await hash()).startsWith('#/cloud/drive'), await hash());

    // Push: blocked rows say why; "#3 pixel" filters; the file lands byte-identical in the instance.
    for (const b of await d.exec(`return [...document.querySelectorAll('.el-drawer__close-btn')].filter((e) => e.offsetParent !== null).slice(0, 1)`)) await d.click(b);
    await sleep(500);
    await d.click(await d.waitFor('the card of fresh.txt', async () => d.exec(`return [...document.querySelectorAll('.file-card')].find((e) => e.querySelector('.file-card__name').textContent.trim() === 'fresh.txt') || null`), 15000));
    await d.waitFor('the push button', async () => visible('[data-test=push]'), 10000);
    await d.click('[data-test=push]');
    const tableText = () => d.exec(`return document.querySelector('[data-test=push-table]')?.innerText || ''`);
    const reasons = await d
      .waitFor('the push rows', async () => {
        const t = await tableText();
        return t.includes('未运行,先开机再推送') && t.includes('缺少 API 端口(9082),无法接收文件') ? true : null;
      }, 20000)
      .catch(async () => tableText());
    check('a stopped row reads 未运行,先开机再推送 and one without 9082 缺少 API 端口(9082),无法接收文件', reasons === true, reasons);
    await d.type('input[data-test=push-search]', '#3 pixel');
    const filtered = await d
      .waitFor('the filter', async () => ((await d.exec(`return document.querySelectorAll('[data-test=push-table] tbody tr').length`)) === 1 ? true : null), 10000)
      .catch(async () => tableText());
    check('"#3 pixel" filters to that instance', filtered === true, filtered);
    await d.click('[data-test=push-select-all]');
    await d.click('[data-test=push-submit]');
    const toasts = new Set();
    const landed = await d
      .waitFor('the pushed file', async () => {
        for (const m of await d.exec(`return [...document.querySelectorAll('.el-message__content')].map((e) => e.textContent)`)) toasts.add(m);
        const f = await sim.call('GET', `/instances/${pixel.id}/file?path=${encodeURIComponent('/sdcard/upload/fresh.txt')}`);
        return f.exists && f.host && fs.readFileSync(f.host).equals(fs.readFileSync(path.join(dropped, 'fresh.txt'))) ? true : null;
      }, 30000)
      .catch(() => false);
    const pushText = landed === true ? null : [...toasts];
    check('a pushed file lands byte-identical in /sdcard/upload', landed === true, pushText);

    // Rescan: a file put by hand into files/ is taken in, a stored file removed by hand is marked lost.
    const root = await d.exec(`return document.querySelector('[data-test=root]').getAttribute('title')`);
    const stored = filesUnder(path.join(root, 'files'));
    const gone = stored.find((f) => fs.readFileSync(f, 'utf8') === 'inner');
    if (gone) fs.rmSync(gone);
    fs.writeFileSync(path.join(root, 'files', 'by-hand.txt'), 'by hand');
    // The push's task drawer lies over the page's buttons.
    await closeAll('.el-drawer__close-btn');
    await d.click('[data-test=open-settings]');
    await d.waitFor('the settings dialog', async () => visible('[data-test=rescan]'), 10000);
    await d.click('[data-test=rescan]');
    const seen = new Set();
    const scanned = await d
      .waitFor('the rescan toast', async () => {
        for (const m of await d.exec(`return [...document.querySelectorAll('.el-message__content')].map((e) => e.textContent)`)) seen.add(m);
        return seen.has('扫描完成:补录 1 个,标记丢失 1 个,补齐缩略图 0 个') || null;
      }, 20000)
      .catch(() => ({ gone, toasts: [...seen] }));
    check('rescan reads 扫描完成:补录 1 个,标记丢失 1 个,补齐缩略图 0 个', scanned === true, scanned);

    // Rename, then delete into the Trash.
    for (const b of await d.exec(`return [...document.querySelectorAll('.el-dialog__headerbtn')].filter((e) => e.offsetParent !== null).slice(0, 1)`)) await d.click(b);
    await sleep(500);
    const card = (name) => `[...document.querySelectorAll('.file-card')].find((e) => e.querySelector('.file-card__name').textContent.trim() === '${name}')`;
    for (const c of await d.exec(`const c = ${card('fresh.txt')}; return c.classList.contains('file-card--selected') ? [] : [c]`)) await d.click(c);
    await d.waitFor('the rename button', async () => visible('[data-test=rename]'), 10000);
    await d.click('[data-test=rename]');
    await d.waitFor('the rename prompt', async () => visible('.el-message-box__input input'), 10000);
    await d.exec(`const i = document.querySelector('.el-message-box__input input'); i.value = 'renamed.txt'; i.dispatchEvent(new Event('input', { bubbles: true }));`);
    await d.click('.el-message-box__btns .el-button--primary');
    const renamed = await d.waitFor('the renamed card', async () => d.exec(`return !!(${card('renamed.txt')}) || null`), 15000).catch(() => false);
    check('rename shows the new name', renamed === true, null);
    await sleep(500);
    await d.click('[data-test=delete]');
    const confirmButton = `[...document.querySelectorAll('.el-message-box__btns .el-button--primary')].filter((e) => e.offsetParent !== null).pop()`;
    await d.waitFor('the delete question', async () => d.exec(`return !!(${confirmButton}) && document.body.innerText.includes('文件将移入系统回收站') || null`), 10000);
    await d.click(await d.exec(`return ${confirmButton}`));
    const deleteToasts = new Set();
    const trashed = await d
      .waitFor('the file in the Trash', async () => {
        for (const m of await d.exec(`return [...document.querySelectorAll('.el-message__content')].map((e) => e.textContent)`)) deleteToasts.add(m);
        return filesUnder(home).find((f) => f.includes(`${path.sep}Trash${path.sep}files${path.sep}`) && fs.readFileSync(f, 'utf8') === 'fresh') || null;
      }, 15000)
      .catch(() => null);
    const cardGone = await d.waitFor('the card to go', async () => d.exec(`return !(${card('renamed.txt')}) || null`), 10000).catch(() => false);
    check('delete moves the file into the Trash and off the page', !!trashed && cardGone, { trashed, cardGone, toasts: [...deleteToasts] });

    // The devices page's "云盘传输": the picked slots open the drive's transfer drawer, each target with its reason
    // when it cannot take files; a slot whose instance stops reads so after "重新解析"; the running one takes the file.
    await closeAll('.el-drawer__close-btn');
    await d.exec(`location.hash = '#/cloud/devices'`);
    await d.waitFor('the devices page', async () => d.exec(`return !!document.querySelector('[data-test=select-all]')`), 30000);
    await d.run(`await window.__vornaleBoxes.cloud().refreshAll();`);
    const slotCard = (s) => `[data-slot-key="${box.deviceId}#${s}"]`;
    // The wall shows the box's slots once the box is in the page's scope.
    const scopeBox = `[data-host-id="${box.deviceId}"] [data-test=scope-box] input`;
    await d.waitFor('the box in the scope tree', async () => d.exec(`return !!document.querySelector(arguments[0]) || null`, scopeBox), 20000);
    await d.click(scopeBox);
    await d.waitFor('the cards of slots 2 and 3', async () => d.exec(`return [2, 3].every((s) => !!document.querySelector(arguments[0].replace('#N', '#' + s))) || null`, slotCard('N')), 20000);
    const menuKey = (k) => `[data-test=card-menu] [data-key=${k}], [data-test=action-menu] [data-key=${k}]`;
    const allText = () => d.exec(`return document.querySelector('[data-test=select-all]').innerText`);
    for (let i = 0; i < 3 && (await allText()) !== '全不选'; i += 1) {
      await d.click('[data-test=select-all]');
      await sleep(300);
    }
    await d.click('[data-test=select-all]');
    await d.waitFor('none picked', async () => ((await allText()) === '全选' ? true : null), 5000);
    for (const s of [2, 3]) await d.click(`${slotCard(s)} .device-card__name`);
    for (let i = 0; i < 3 && !(await d.exec(`return !!document.querySelector(arguments[0])`, menuKey('driveTransfer'))); i += 1) {
      await d.click('[data-test=batch-menu]');
      await sleep(300);
    }
    await d.click(menuKey('driveTransfer'));
    const tag = (s) => `return document.querySelector('[data-test="dt-${box.deviceId}#${s}"]')?.innerText || ''`;
    const tags = async () => ({ two: await d.exec(tag(2)), three: await d.exec(tag(3)), count: await d.exec(`return document.querySelector('[data-test=dt-count]')?.innerText || ''`) });
    const opened = await d
      .waitFor('the transfer drawer', async () => {
        const t = await tags();
        return t.two.includes('缺少 API 端口(9082)') && t.three.includes('pixel') && t.count.includes('1 台可推送 / 2 个目标') ? true : null;
      }, 20000)
      .catch(tags);
    check('"云盘传输（2台）" opens the transfer drawer over the picked slots, a slot without 9082 named with its reason', opened === true, opened);
    await fetch(`http://${box.ip}:${apiPort}/android/stop`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ name: 'noapi' }) });
    const stopped = await d
      .waitFor('the stopped slot', async () => {
        for (const l of await d.exec(`return [...document.querySelectorAll('[data-test=drive-transfer] .el-link')].filter((e) => e.textContent.trim() === '重新解析')`)) await d.click(l);
        await sleep(700);
        return (await d.exec(tag(2))).includes('该坑位当前没有运行中的云机') || null;
      }, 20000)
      .catch(tags);
    check('a slot left with only a stopped instance reads 该坑位当前没有运行中的云机', stopped === true, stopped);
    await d.waitFor('the drive file', async () => d.exec(`return !!document.querySelector('[data-test="dt-file-one-and-a-half.txt"]') || null`), 15000);
    await d.click('[data-test="dt-file-one-and-a-half.txt"]');
    await d.waitFor('the submit button', async () => d.exec(`const b = document.querySelector('[data-test=dt-submit]'); return (!!b && !b.disabled) || null`), 10000);
    await d.click('[data-test=dt-submit]');
    const sent = await d
      .waitFor('the transferred file', async () => {
        const f = await sim.call('GET', `/instances/${pixel.id}/file?path=${encodeURIComponent('/sdcard/upload/one-and-a-half.txt')}`);
        return f.exists && f.host && fs.readFileSync(f.host).equals(fs.readFileSync(path.join(picked, 'one-and-a-half.txt'))) ? true : null;
      }, 30000)
      .catch(() => false);
    check('the transfer pushes the picked file to the running slot only', sent === true, null);

    // Cancelling a running push: the instance holds each upload for a minute, so the first is under way when the
    // cancel comes; it ends as well as the one that has not started, both 已取消 with 任务已取消, none left 进行中.
    await sim.call('POST', `/instances/${pixel.id}/routes`, { path: '/upload', delayMs: 60000 });
    await closeAll('.el-drawer__close-btn');
    await sleep(500);
    for (let i = 0; i < 3 && !(await d.exec(`return !!document.querySelector(arguments[0])`, menuKey('driveTransfer'))); i += 1) {
      await d.click('[data-test=batch-menu]');
      await sleep(300);
    }
    await d.click(menuKey('driveTransfer'));
    const twoFiles = ['one-and-a-half.txt', 'by-hand.txt'];
    await d.waitFor('the drive files', async () => d.exec(`return arguments[0].every((n) => !!document.querySelector('[data-test="dt-file-' + n + '"]')) || null`, twoFiles), 15000);
    for (const n of twoFiles) await d.click(`[data-test="dt-file-${n}"]`);
    await d.waitFor('the submit button', async () => d.exec(`const b = document.querySelector('[data-test=dt-submit]'); return (!!b && !b.disabled) || null`), 10000);
    await d.click('[data-test=dt-submit]');
    await d.waitFor('the cancel button', async () => d.exec(`const b = document.querySelector('[data-test=cancel-task]'); return (!!b && b.offsetParent !== null) || null`), 15000);
    await d.click('[data-test=cancel-task]');
    const itemsText = () =>
      d.exec(`const t = [...document.querySelectorAll('[data-test=task-items]')].find((e) => e.offsetParent !== null); return (t?.innerText || '') + ' | ' + (t?.closest('.el-drawer')?.querySelector('.task-counts')?.innerText || '')`);
    const cancelled = await d
      .waitFor('the cancelled items', async () => {
        const text = await itemsText();
        return text.split('任务已取消').length === 3 && text.includes('已取消 2') && text.includes('进行中 0') && !text.includes('传输中') ? true : null;
      }, 20000)
      .catch(itemsText);
    check('cancelling a running push ends the upload under way and the one waiting, both 已取消 with 任务已取消', cancelled === true, cancelled);
    await sim.call('POST', `/instances/${pixel.id}/routes`, { path: '/upload' });
  } catch (e) {
    await reportBreak(check, d, args.out, 'shell_drive_e2e', e);
  }
  source?.stop();
  await endRun({ d, driverProcess, sim, home });
  tally.finish();
}

main();
