// More of the drive page in the real console: thumbnails (also after the storage root moved), a package's
// details from a real aapt-built APK, export, open and reveal as the desktop records them, pushes (a package
// installed on instances of two boxes, two files to three instances), and failed pushes retried (a 500 from one
// instance; a box removed since). Run under
//   dbus-run-session -- xvfb-run -a node drive_more_e2e.mjs --console <binary> --sim <sim.mjs> --out <folder> [--driver D]
// Everything talks to loopback only.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { freePort } from './loopback.mjs';
import { pageActions } from './page_actions.mjs';
import { chooserSettings, pickPath } from './gtk_input.mjs';
import { cliArgs, endRun, filesUnder, openSignedIn, privateHomeEnv, reportBreak, startSim, Tally } from './run_support.mjs';
import { Driver, sleep } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const DRIVER = args.driver || 'WebKitWebDriver';
const FRAMEWORK = '/usr/share/android-framework-res/framework-res.apk';
const tally = new Tally();
const check = tally.check;

function sh(cmd, argv, opts = {}) {
  const r = spawnSync(cmd, argv, { encoding: 'utf8', ...opts });
  if (r.status !== 0) throw new Error(`${cmd} failed: ${r.stderr}`);
}

// A real package built by aapt: "Probe App" 1.2.3 (42), min 21 / target 30.
function buildApk(dir, out) {
  fs.mkdirSync(path.join(dir, 'res', 'values'), { recursive: true });
  fs.writeFileSync(
    path.join(dir, 'AndroidManifest.xml'),
    '<?xml version="1.0" encoding="utf-8"?>\n<manifest xmlns:android="http://schemas.android.com/apk/res/android" ' +
      'package="com.example.probe" android:versionCode="42" android:versionName="1.2.3">\n' +
      '  <uses-sdk android:minSdkVersion="21" android:targetSdkVersion="30"/>\n' +
      '  <application android:label="@string/app_name"/>\n</manifest>\n',
  );
  fs.writeFileSync(path.join(dir, 'res', 'values', 'strings.xml'), '<resources><string name="app_name">Probe App</string></resources>');
  sh('aapt', ['package', '-f', '-M', path.join(dir, 'AndroidManifest.xml'), '-S', path.join(dir, 'res'), '-I', FRAMEWORK, '-F', out]);
}

// The desktop's side: a default handler for text files that records what it opened, and a file manager on the
// session bus that records what it was asked to show.
async function recordingDesktop(env, home) {
  const opened = path.join(home, 'opened.txt');
  const shown = path.join(home, 'shown.txt');
  const script = path.join(home, 'record.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  fs.mkdirSync(path.join(env.XDG_DATA_HOME, 'applications'), { recursive: true });
  fs.mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  fs.writeFileSync(path.join(env.XDG_DATA_HOME, 'applications', 'recorder.desktop'), `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${script} %f\nMimeType=text/plain;\n`);
  fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, 'mimeapps.list'), '[Default Applications]\ntext/plain=recorder.desktop\n');
  const recorder = new URL('./file_manager_recorder.py', import.meta.url).pathname;
  const child = spawn('/usr/bin/python3', [recorder, shown], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const ready = await Promise.race([new Promise((r) => lines.once('line', r)), sleep(15000).then(() => 'timeout')]);
  if (ready !== 'ready') throw new Error('the file manager recorder did not start');
  const read = (f) => (fs.existsSync(f) ? fs.readFileSync(f, 'utf8') : '');
  return { opened: () => read(opened), shown: () => read(shown), stop: () => child.stdin.end() };
}

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-drive-more-e2e-'));
  const src = path.join(home, 'src');
  const exported = path.join(home, 'exported');
  const newRoot = path.join(home, 'new-root');
  for (const dir of [src, exported, newRoot]) fs.mkdirSync(dir);
  buildApk(path.join(home, 'apk-src'), path.join(src, 'probe.apk'));
  sh('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=blue:s=64x48', '-frames:v', '1', path.join(src, 'pic.png')]);
  fs.writeFileSync(path.join(src, 'doc1.txt'), 'first document');
  fs.writeFileSync(path.join(src, 'doc2.txt'), 'second document, a little longer');
  fs.writeFileSync(path.join(src, 'retry.txt'), 'pushed again after a failure');

  const sim = await startSim(path.resolve(args.sim));
  const member = await sim.call('POST', '/member', {});
  // Boxes with real instances (their file API); another run may hold an address's instance ports, then the next
  // address is tried.
  const newBox = async (name, slots) => {
    const apiPort = await freePort();
    for (let i = 0; i < 6; i += 1) {
      const box = await sim.call('POST', '/boxes', { apiPort, agent: false, slots: 4 });
      const made = [];
      for (const [slot, inst] of slots) {
        const r = await sim.call('POST', `/boxes/${box.ip}/instances`, { slot, name: inst }).catch((e) => (String(e).includes('EADDRINUSE') ? null : Promise.reject(e)));
        if (!r) break;
        made.push(r);
      }
      if (made.length === slots.length) return { ...box, apiPort, instances: made, host: { id: box.deviceId, name, ip: box.ip, port: apiPort, deviceId: box.deviceId } };
    }
    throw new Error(`no free address for ${name}`);
  };
  const boxA = await newBox('box-a', [[1, 'a1'], [2, 'a2']]);
  const boxB = await newBox('box-b', [[1, 'b1']]);
  const [a1, a2] = boxA.instances;
  const [b1] = boxB.instances;
  const fileOn = async (inst, name) => {
    const f = await sim.call('GET', `/instances/${inst.id}/file?path=${encodeURIComponent(`/sdcard/upload/${name}`)}`);
    return f.exists && f.host ? fs.readFileSync(f.host) : null;
  };
  const route = (inst, body) => sim.call('POST', `/instances/${inst.id}/routes`, body);

  const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
  chooserSettings(env);
  const desktop = await recordingDesktop(env, home);
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, cwd: home, stdio: ['ignore', 'inherit', 'inherit'] });
  const text = () => d.exec('return document.body.innerText');
  const toasts = new Set();
  // Toasts go after a few seconds: every poll collects them.
  const waitToast = (what, want, ms = 20000) =>
    d
      .waitFor(what, async () => {
        for (const m of await d.exec(`return [...document.querySelectorAll('.el-message__content')].map((e) => e.textContent)`)) toasts.add(m);
        return [...toasts].some((m) => m.includes(want)) || null;
      }, ms)
      .then(() => true, () => false);
  const visible = (css) => d.exec(`const e = document.querySelector(arguments[0]); return !!e && e.offsetParent !== null`, css);
  const card = (name) => `[...document.querySelectorAll('.file-card')].find((e) => e.querySelector('.file-card__name').textContent.trim() === ${JSON.stringify(name)})`;
  // Leaves exactly `names` selected.
  const selectOnly = async (names) => {
    for (const c of await d.exec(`return [...document.querySelectorAll('.file-card--selected')]`)) await d.click(c);
    for (const n of names) await d.click(await d.exec(`return ${card(n)}`));
    await d.waitFor('the selection', async () => d.exec(`return document.querySelectorAll('.file-card--selected').length === arguments[0] || null`, names.length), 5000);
  };
  const closeOverlays = async () => {
    await pageActions(d).closeAll('.el-drawer__close-btn, .el-dialog__headerbtn');
    await sleep(500);
  };
  const thumbOf = (name) => d.exec(`const c = ${card(name)}; const i = c && c.querySelector('img[data-test=thumb]'); return i ? { src: i.src, painted: i.complete && i.naturalWidth > 0 } : null`);
  const waitThumb = (name) => d.waitFor(`the thumbnail of ${name}`, async () => ((await thumbOf(name))?.painted ? thumbOf(name) : null), 20000).catch(() => thumbOf(name));
  const openDetails = async (name) => {
    await selectOnly([name]);
    await d.click('[data-test=details]');
    await d.waitFor('the details', async () => visible('[data-test=detail-open]'), 10000);
  };
  // Opens the push dialog for `files` and picks the rows whose instance names are given.
  const pushDialog = async (files, instances) => {
    await closeOverlays();
    await selectOnly(files);
    await d.click('[data-test=push]');
    await d.waitFor('the push rows', async () => d.exec(`return arguments[0].every((n) => [...document.querySelectorAll('[data-test=push-table] tbody tr')].some((r) => r.children[1].textContent.includes(' ' + n))) || null`, instances), 20000);
    for (const n of instances)
      await d.click(await d.exec(`const r = [...document.querySelectorAll('[data-test=push-table] tbody tr')].find((x) => x.children[1].textContent.includes(' ' + arguments[0])); return r.querySelector('.el-checkbox input');`, n));
  };
  const submitPush = () => d.click('[data-test=push-submit]');
  const itemRows = () => d.exec(`return [...document.querySelectorAll('[data-test=push-drawer] [data-test=task-items] tbody tr')].map((r) => [...r.children].map((c) => c.textContent.trim()))`);
  const taskEnded = (ms = 40000) =>
    d.waitFor('the push task to end', async () => {
      const s = await d.exec(`return document.querySelector('[data-test=push-drawer] [data-test=task-status]')?.textContent.trim() ?? ''`);
      return s && !/进行中|等待|排队/.test(s) ? s : null;
    }, ms).catch(() => 'not ended');

  try {
    await openSignedIn(d, CONSOLE);
    const hosted = await d.run(`await window.__vornaleBoxes.cloud().replaceHosts(arguments[0]);`, [boxA.host, boxB.host]);
    if (hosted.err !== undefined) throw new Error(hosted.err);
    await d.exec(`location.hash = '#/cloud/drive'`);
    await d.waitFor('the drive page', async () => visible('[data-test=side-folder]'), 30000);
    await d.click('[data-test=side-folder]');
    await pickPath('选择要上传的文件夹', src, { folder: true });
    const names = ['probe.apk', 'pic.png', 'doc1.txt', 'doc2.txt', 'retry.txt'];
    await d.waitFor('the imported cards', async () => d.exec(`return arguments[0].every((n) => [...document.querySelectorAll('.file-card__name')].some((e) => e.textContent.trim() === n)) || null`, names), 30000);
    await closeOverlays();

    // Thumbnails paint from the store.
    const thumb1 = await waitThumb('pic.png');
    check('an image card paints its thumbnail', thumb1?.painted === true, thumb1);

    // A package's details as aapt built it.
    await openDetails('probe.apk');
    const detail = await d.exec(`return document.querySelector('[data-test=detail]').innerText`);
    check('package details read "Probe App 1.2.3", "1.2.3(42)", "min 21 / target 30"', detail.includes('Probe App 1.2.3') && detail.includes('1.2.3(42)') && detail.includes('min 21 / target 30'), detail);

    // Export from the details into a chosen folder; reveal goes to the file manager.
    await d.click('[data-test=detail-export]');
    await pickPath('选择导出目录', exported, { folder: true });
    const exportedToast = await waitToast('the export toast', '已导出 1 个文件');
    const copy = path.join(exported, 'probe.apk');
    check('导出另存 saves the file byte-identical: 已导出 1 个文件', exportedToast && fs.existsSync(copy) && fs.readFileSync(copy).equals(fs.readFileSync(path.join(src, 'probe.apk'))), fs.readdirSync(exported));
    await d.click('[data-test=detail-reveal]');
    const shownLine = await d.waitFor('the file manager call', async () => desktop.shown().trim() || null, 10000).catch(() => '');
    const storedApk = filesUnder(home).find((f) => f.includes(`${path.sep}files${path.sep}`) && f.endsWith('.apk') && !f.startsWith(src) && !f.startsWith(exported));
    check('在文件夹中显示 asks the file manager to show the stored file', shownLine.startsWith('ShowItems file://') && !!storedApk && shownLine.includes(encodeURI(path.basename(storedApk))), { shownLine, storedApk });
    await closeOverlays();

    // Opening a text file goes to the desktop's default handler.
    await openDetails('doc1.txt');
    await d.click('[data-test=detail-open]');
    const openedLine = await d.waitFor('the handler', async () => desktop.opened().trim() || null, 15000).catch(() => '');
    check('打开文件 hands the stored file to the default handler', openedLine !== '' && fs.existsSync(openedLine) && fs.readFileSync(openedLine, 'utf8') === 'first document', openedLine);
    await closeOverlays();

    // The storage root moved: the page reloads and thumbnails paint from the new root.
    await d.click('[data-test=open-settings]');
    await d.waitFor('the settings dialog', async () => visible('[data-test=move-root]'), 10000);
    await d.click('[data-test=move-root]');
    await pickPath('选择新的存储目录', newRoot, { folder: true });
    const moved = await waitToast('the root toast', '存储目录已切换', 30000);
    const rootTitle = await d.waitFor('the new root', async () => {
      const t = await d.exec(`return document.querySelector('[data-test=root]').getAttribute('title')`);
      return t.startsWith(newRoot) ? t : null;
    }, 15000).catch(() => '');
    const thumb2 = await waitThumb('pic.png');
    check('after a root move the root reads the new folder and the thumbnail paints again from it', moved && !!rootTitle && thumb2?.painted === true && thumb2.src !== thumb1?.src, { moved, rootTitle, thumb1, thumb2 });
    await closeOverlays();

    // probe.apk onto instances of two boxes: the install question, each box's batchInstallApk, items 成功.
    await pushDialog(['probe.apk'], ['a1', 'b1']);
    await submitPush();
    const question = await d
      .waitFor('the install question', async () => d.exec(`const m = [...document.querySelectorAll('.el-message-box')].find((e) => e.offsetParent !== null && e.textContent.includes('二次确认')); return m ? m.querySelector('.el-message-box__message').textContent : null`), 10000)
      .catch(() => '');
    await d.click({ css: '.el-message-box__btns button', text: '确认安装' });
    await d.waitFor('the task drawer', async () => visible('[data-test=push-drawer] [data-test=task-items]'), 20000);
    const installStatus = await taskEnded(60000);
    const installRows = await itemRows();
    const installPosts = async (box) => (await sim.call('GET', `/boxes/${box.ip}/install-log`)).filter((e) => /\/batchInstallApk$/.test(e.path)).map((e) => e.body);
    const logA = await installPosts(boxA);
    const logB = await installPosts(boxB);
    const asked = (log) => log.length === 1 && JSON.stringify(log[0]?.containerNames ?? '').length > 2;
    check(
      'probe.apk to two boxes asks 即将安装:probe.apk\\n目标 2 台设备(跨 2 个盒子,各走各自盒子)。安装会改变设备应用状态; each box logs batchInstallApk; items 成功 with the note',
      question === '即将安装:probe.apk\n目标 2 台设备(跨 2 个盒子,各走各自盒子)。安装会改变设备应用状态' &&
        asked(logA) &&
        asked(logB) &&
        installRows.length === 2 &&
        installRows.every((r) => r.includes('成功') && r.some((c) => c.startsWith('宿主机已确认安装'))),
      { question, installStatus, installRows, logA, logB },
    );

    // Two files to three instances on two boxes: each lands byte-identical in /sdcard/upload.
    await pushDialog(['doc1.txt', 'doc2.txt'], ['a1', 'a2', 'b1']);
    await submitPush();
    await d.waitFor('the task drawer', async () => visible('[data-test=push-drawer] [data-test=task-items]'), 20000);
    const landed = await d
      .waitFor('the pushed files', async () => {
        for (const inst of [a1, a2, b1])
          for (const n of ['doc1.txt', 'doc2.txt']) if (!(await fileOn(inst, n))?.equals(fs.readFileSync(path.join(src, n)))) return null;
        return true;
      }, 40000)
      .catch(() => false);
    const sixStatus = await taskEnded();
    check('two files to three instances land byte-identical in /sdcard/upload (six items)', landed === true && (await itemRows()).length === 6, { landed, sixStatus });

    // A 500 from one instance's /upload: "重试失败项(1)" rebuilds one task that lands the file.
    await route(a2, { path: '/upload', status: 500 });
    await pushDialog(['retry.txt'], ['a1', 'a2']);
    await submitPush();
    await d.waitFor('the task drawer', async () => visible('[data-test=push-drawer] [data-test=task-items]'), 20000);
    await taskEnded();
    const retryLabel = await d.waitFor('the retry button', async () => d.exec(`return document.querySelector('[data-test=retry-failed]')?.textContent.trim() || null`), 15000).catch(() => '');
    await route(a2, { path: '/upload' });
    // The instance's uploads as its API logged them (a refused one stored its bytes too, so the log tells).
    const uploadsTo = async (inst) => (await sim.call('GET', `/instances/${inst.id}/logs?kind=api`)).filter((e) => e.path === '/upload' && e.file === '/sdcard/upload/retry.txt').map((e) => e.status);
    const a1Before = (await uploadsTo(a1)).length;
    await d.click('[data-test=retry-failed]');
    const rebuilt = await waitToast('the rebuilt toast', '已重建 1 个任务');
    const relanded = await d.waitFor('the retried upload', async () => ((await uploadsTo(a2)).join() === '500,200' ? true : null), 30000).catch(() => false);
    const a2Uploads = await uploadsTo(a2);
    const a1After = (await uploadsTo(a1)).length;
    const same = (await fileOn(a2, 'retry.txt'))?.equals(fs.readFileSync(path.join(src, 'retry.txt')));
    check(
      'a 500 from one /upload: 重试失败项(1), 已重建 1 个任务 for that instance only, the file sent again and landing',
      retryLabel === '重试失败项(1)' && rebuilt && relanded === true && same === true && a1After === a1Before,
      { retryLabel, rebuilt, a2Uploads, a1Before, a1After, same, toasts: [...toasts] },
    );

    // A failure on box-b, then box-b removed from the configuration: the retry warns about the box.
    await route(b1, { path: '/upload', status: 500 });
    await pushDialog(['doc1.txt'], ['b1']);
    await submitPush();
    await d.waitFor('the task drawer', async () => visible('[data-test=push-drawer] [data-test=task-items]'), 20000);
    await taskEnded();
    await d.waitFor('the retry button', async () => d.exec(`return document.querySelector('[data-test=retry-failed]')?.textContent.trim() === '重试失败项(1)' || null`), 15000);
    await route(b1, { path: '/upload' });
    const removed = await d.run(`await window.__vornaleBoxes.cloud().replaceHosts(arguments[0]);`, [boxA.host]);
    if (removed.err !== undefined) throw new Error(removed.err);
    await d.click('[data-test=retry-failed]');
    const warned = await waitToast('the unreachable warning', '失败项所属盒子已移除或不可达,请先在云机管理页确认盒子');
    check('retrying the failed item of a removed box warns 失败项所属盒子已移除或不可达,请先在云机管理页确认盒子', warned, [...toasts]);
  } catch (e) {
    await reportBreak(check, d, args.out, 'shell_drive_more_e2e', e);
  }
  desktop.stop();
  await endRun({ d, driverProcess, sim, home });
  tally.finish();
}

main();
