// Files and audio to instances in the real console against two sandboxed instances of one simulated box: the
// 上传文件 drawer takes a text file and a package dropped from another GTK window, sends the text file into both
// instances' /sdcard/upload and installs the package through the box's batch install (served by the console,
// withdrawn afterwards, also after a failed install); the control window's
// 音频设置 uploads an mp3 and starts playing it. Run under
//   dbus-run-session -- xvfb-run -a node files_audio_e2e.mjs --console <binary> --sim <sim.mjs> --out <folder>
// Everything talks to loopback only; what the box and the instances got is read back through the simulator.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { dropOnElement } from './gtk_input.mjs';
import { freePort } from './loopback.mjs';
import { cliArgs, endRun, openSignedIn, privateHomeEnv, reportBreak, secretServiceFor, startSim, Tally } from './run_support.mjs';
import { batchEntryOnAll, giveFile, sandboxedBox, showOnWall } from './sandboxed_wall.mjs';
import { Driver } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const DRIVER = args.driver || 'WebKitWebDriver';
const PACKAGE = 'com.vornale.e2e.files';

const tally = new Tally();
const check = tally.check;

// The status of a plain GET, or the connection error's code.
const probe = (url) =>
  new Promise((resolve) => {
    const req = http.get(url, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', (e) => resolve(e.code || e.message));
    req.setTimeout(5000, () => req.destroy(new Error('timeout')));
  });

async function main() {
  if (process.getuid?.() !== 0) {
    console.log('skip: the simulator needs root');
    return;
  }
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-files-e2e-'));
  const given = path.join(home, 'given');
  fs.mkdirSync(given);
  const textFile = path.join(given, 'notes 笔记.txt');
  fs.writeFileSync(textFile, Buffer.concat([Buffer.from('第一行 line one\r\n\ttabbed\n'), crypto.randomBytes(3000).map((b) => 32 + (b % 90))]));
  const apk = path.join(given, 'files-e2e.apk');
  fs.writeFileSync(apk, Buffer.concat([Buffer.from(`SIMAPK package=${PACKAGE} versionCode=7 versionName=1.0.7\n`), crypto.randomBytes(64 * 1024)]));
  const badApk = path.join(given, 'broken.APK');
  fs.writeFileSync(badApk, crypto.randomBytes(8 * 1024));
  const song = path.join(given, 'song.MP3');
  fs.writeFileSync(song, Buffer.concat([Buffer.from('ID3'), crypto.randomBytes(40 * 1024)]));
  // The console stages dropped packages in a folder of the user's own under the runtime folder, and uploads
  // for the instance API under its temporary folder: private ones, so the run can see them emptied.
  const tmp = path.join(home, 'tmp');
  fs.mkdirSync(tmp);
  const stagings = [path.join(tmp, 'vornale-upload'), path.join(home, 'runtime', 'vornale-upload')];

  const sim = await startSim(path.resolve(args.sim));
  const member = await sim.call('POST', '/member', {});
  const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile, TMPDIR: tmp });
  const bareBus = await secretServiceFor(env, home, false);
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, cwd: home, stdio: ['ignore', 'inherit', 'inherit'] });
  const eventually = (what, fn, ms = 20000) => d.waitFor(what, fn, ms).catch(() => null);
  const visible = (css) => d.exec(`const e = document.querySelector(arguments[0]); return !!e && e.offsetParent !== null`, css);
  const sendFile = (css, file) => giveFile(d, css, file);
  const toasts = () => d.exec(`return [...document.querySelectorAll('.el-message__content')].map((e) => e.textContent)`);

  try {
    const apiPort = await freePort();
    const { box, insts } = await sandboxedBox(sim, apiPort, ['alpha', 'beta']);
    const stored = async (inst, file) => {
      const f = await sim.call('GET', `/instances/${inst.id}/file?path=${encodeURIComponent(file)}`);
      return f.exists && f.host ? fs.readFileSync(f.host) : null;
    };
    const installLog = () => sim.call('GET', `/boxes/${box.ip}/install-log`);
    const stagedLeft = () => stagings.flatMap((s) => (fs.existsSync(s) ? fs.readdirSync(s) : []));

    await openSignedIn(d, CONSOLE);
    await showOnWall(d, box, apiPort, 2);
    await batchEntryOnAll(d, 'uploadFiles');
    await d.waitFor('the upload drawer', async () => visible('[data-test=upload-drawer] [data-test=upload-run]'), 10000);
    const drawerText = () => d.exec(`return document.querySelector('[data-test=upload-drawer]').innerText`);
    check('the drawer targets both instances', (await drawerText()).includes('2 台'), await drawerText());

    // A text file and a package dropped from the desktop, in one run.
    const input = '[data-test=upload-drawer] input[type=file]';
    const zone = '[data-test=upload-drawer] .file-pick';
    await dropOnElement(d, zone, [textFile, apk], env);
    const rows = `return [...document.querySelectorAll('[data-test=upload-drawer] .upload-drawer__row')].map((e) => e.innerText)`;
    const dropped = await eventually('the dropped files', async () => ((await d.exec(rows)).length === 2 ? d.exec(rows) : null), 20000);
    check(
      'both dropped files are listed, the package to install and the text file to upload',
      !!dropped && dropped.some((r) => r.includes(path.basename(textFile)) && r.includes('上传') && r.includes('等待')) && dropped.some((r) => r.includes('files-e2e.apk') && r.includes('等待安装')),
      dropped ?? (await d.exec(rows)),
    );
    const runLabel = await eventually('the run button', async () => {
      const t = await d.exec(`return document.querySelector('[data-test=upload-run]').innerText`);
      return t.includes('2 个文件 × 2 台') ? t : null;
    });
    check('the run button reads "下发到云机（2 个文件 × 2 台）"', !!runLabel, runLabel);
    await d.click('[data-test=upload-run]');
    const seen = new Set();
    const finished = await eventually(
      'the run to end',
      async () => {
        for (const m of await toasts()) seen.add(m);
        return seen.has('文件已下发到云机') || [...seen].some((m) => m.startsWith('下发到')) ? true : null;
      },
      90000,
    );
    check('the run ends with "文件已下发到云机"', finished === true && seen.has('文件已下发到云机'), [...seen]);
    const want = fs.readFileSync(textFile);
    const landed = [];
    for (const inst of insts) landed.push(await stored(inst, `/sdcard/upload/${path.basename(textFile)}`));
    check('the text file lands byte-identical in both instances\' /sdcard/upload', landed.every((b) => b && b.equals(want)), landed.map((b) => b && b.length));

    const log = await installLog();
    const bodies = log.map((e) => e.body);
    const apkSha = crypto.createHash('sha256').update(fs.readFileSync(apk)).digest('hex');
    check(
      'batchInstallApk gets the console\'s URL, one container each and grantPermissions true',
      log.length === 2 &&
        bodies.every((b) => b && b.grantPermissions === true && b.apkUrls.length === 1 && /^http:\/\/127\.\d+\.\d+\.\d+:\d+\//.test(b.apkUrls[0])) &&
        JSON.stringify(bodies.map((b) => b.containerNames)) === '[["alpha"],["beta"]]' &&
        log.every((e) => e.path === '/android/batchInstallApk'),
      bodies,
    );
    check(
      'the box fetched the very package and installed it into each instance',
      log.every((e) => e.fetches.length === 1 && e.fetches[0].status === 200 && e.fetches[0].sha256 === apkSha && e.installs.length === 1 && e.installs[0].ok),
      log.map((e) => ({ fetches: e.fetches, installs: e.installs })),
    );
    const listed = [];
    for (const inst of insts) listed.push((await sim.call('POST', `/instances/${inst.id}/shell`, { cmd: `pm list packages ${PACKAGE}` })).stdout);
    check('pm lists the package in both instances', listed.every((o) => o.split('\n').includes(`package:${PACKAGE}`)), listed);
    const after = [];
    for (const e of log) after.push(await probe(e.body.apkUrls[0]));
    check('afterwards each served URL is gone (404 or refused)', after.every((s) => s === 404 || s === 'ECONNREFUSED'), after);
    check('the packages\' staging folder (made by the run) is empty', fs.existsSync(stagings[1]) && stagedLeft().length === 0, stagedLeft());

    // A package the box cannot install: the run fails on the first target, and nothing stays served or staged.
    await d.click({ css: '[data-test=upload-drawer] button', text: '清空' });
    // A dropped folder cannot be read as a file: it says so and adds nothing.
    await dropOnElement(d, zone, [given], env);
    const unread = await eventually('the read failure', async () => (await toasts()).find((m) => m.startsWith('读取拖入的文件失败：')) ?? null, 10000);
    check('a dropped folder reads "读取拖入的文件失败：<message>" and adds nothing', unread === '读取拖入的文件失败：只能上传文件，不支持文件夹（请先压缩）' && (await d.exec(rows)).length === 0, [unread, await d.exec(rows)]);
    await sendFile(input, badApk);
    await eventually('the broken package', async () => ((await d.exec(`return document.querySelector('[data-test=upload-run]').innerText`)).includes('1 个文件') ? true : null));
    await d.click('[data-test=upload-run]');
    const state = `return document.querySelector('[data-test="upload-file-broken.APK"] [data-test=upload-file-state]')?.innerText || ''`;
    const failed = await eventually('the failed install', async () => ((await d.exec(state)) === '安装失败' ? true : null), 60000);
    const failText = await d.exec(`return document.querySelector('[data-test="upload-file-broken.APK"]')?.innerText || ''`);
    check('a package the box cannot install reads 安装失败 with the box\'s reason', failed === true && failText.includes('no package could be fetched'), failText);
    const badLog = (await installLog()).slice(2);
    check('the failed run stopped at the first target', badLog.length === 1 && JSON.stringify(badLog[0].body.containerNames) === '["alpha"]', badLog.map((e) => e.body));
    const badAfter = badLog.length ? await probe(badLog[0].body.apkUrls[0]) : 'no request';
    check('after the failed install its URL is gone too', badAfter === 404 || badAfter === 'ECONNREFUSED', badAfter);
    const leftAfterFail = await eventually('the staging folder to empty', async () => (stagedLeft().length === 0 ? true : null), 5000);
    check('… and the staging folder is empty', leftAfterFail === true, stagedLeft());
    for (const b of await d.exec(`return [...document.querySelectorAll('.el-drawer__close-btn')].filter((e) => e.offsetParent !== null).slice(0, 1)`)) await d.click(b);

    // Audio from alpha's control window: song.MP3 is uploaded to the window's instance, 开始 plays it.
    const [alpha, beta] = insts;
    await d.exec(
      'location.hash = arguments[0]',
      `#/cloud-control/stream?name=alpha&label=alpha&hostIp=${box.ip}&adbPort=${alpha.adbPort}&apiPort=${alpha.apiPort}&androidType=V3`,
    );
    await d.waitFor('the side toolbar', async () => d.exec(`return !!document.querySelector('[data-test=tool-audio]') || null`), 30000);
    await d.click('[data-test=tool-audio]');
    await d.waitFor('the audio dialog', async () => visible('[data-test=audio-dialog]'), 10000);
    await sendFile('[data-test=audio-dialog] input[type=file]', song);
    const source = await eventually('the source', async () => (await d.exec(`const e = document.querySelector('[data-test=audio-source]'); return e.tagName === 'INPUT' ? e.value : e.querySelector('input').value`)) || null, 5000);
    check('song.MP3 sets the source /sdcard/upload/song.MP3', source === '/sdcard/upload/song.MP3', source);
    const row = `return document.querySelector('[data-test=audio-row-alpha] [data-test=audio-row-state]')?.innerText || ''`;
    const up = await eventually('the upload', async () => ((await d.exec(row)) === '已上传' ? true : null), 30000);
    const songBytes = await stored(alpha, '/sdcard/upload/song.MP3');
    check('the mp3 is uploaded at once to the usable target ("已上传", byte-identical)', up === true && !!songBytes && songBytes.equals(fs.readFileSync(song)), await d.exec(row));
    check('… and only to this window\'s instance', !(await stored(beta, '/sdcard/upload/song.MP3')));
    await d.click('[data-test=audio-row-alpha] [data-test=audio-start]');
    const played = await eventually('the play command', async () => {
      const a = (await sim.call('GET', `/instances/${alpha.id}/settings`)).audio;
      return a.length ? a : null;
    });
    check('开始 tells the instance to play it', JSON.stringify(played) === JSON.stringify([{ type: 'media', source: '/sdcard/upload/song.MP3', state: 'play' }]), played);
    const q = (await sim.call('GET', `/instances/${alpha.id}/logs?kind=api`)).filter((e) => e.path === '/modifydev').map((e) => e.query);
    check('… as GET /modifydev?cmd=14 with the source and state play', q.length === 1 && new URLSearchParams(q[0]).get('cmd') === '14' && new URLSearchParams(q[0]).get('source') === '/sdcard/upload/song.MP3' && new URLSearchParams(q[0]).get('state') === 'play', q);
    const playing = await eventually('播放中', async () => ((await d.exec(`return document.querySelector('[data-test=audio-row-alpha]').innerText`)).includes('播放中') ? true : null), 5000);
    check('the row reads 播放中', playing === true);
  } catch (e) {
    await reportBreak(check, d, args.out, 'files_audio_e2e', e);
  } finally {
    await endRun({ d, driverProcess, sim, bareBus, home });
  }
  tally.finish();
}

main();
