// End-to-end test of the self-update pages in the real console: the simulator plays the member and release
// services; the console runs from a copy in a temporary install folder, so the install swaps only that folder
// and the restart starts the packaged program (a script that notes how it was started). Run under
//   dbus-run-session -- xvfb-run -a node update_e2e.mjs --console <binary> --sim <sim.mjs> --repo <sources>
//     --out <folder>
// The update key pair is made by the simulator for this run; the console gets its public key through its setting
// VORNALE_UPDATER_PUBKEY. Everything talks to loopback only.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './loopback.mjs';
import { cliArgs, privateHomeEnv, startSim, Tally } from './run_support.mjs';
import { Driver, sleep } from './webdriver_client.mjs';

const args = cliArgs();
const DRIVER = args.driver || 'WebKitWebDriver';
const tally = new Tally();
const check = tally.check;

// The install folder: the console, its resources (adb is a script noting its arguments) and the marker.
function makeInstall(root) {
  const app = path.join(root, 'app');
  const res = path.join(app, 'resources', 'scrcpy-v4.1');
  fs.mkdirSync(res, { recursive: true });
  fs.copyFileSync(path.resolve(args.console), path.join(app, 'vornale-console'));
  fs.chmodSync(path.join(app, 'vornale-console'), 0o755);
  fs.writeFileSync(path.join(res, 'adb'), `#!/bin/sh\necho "$@" >> '${path.join(root, 'adb.log')}'\n`, { mode: 0o755 });
  fs.copyFileSync(path.join(args.repo, 'console/resources/scrcpy-v4.1/scrcpy-server'), path.join(res, 'scrcpy-server'));
  fs.writeFileSync(path.join(app, '.vornale-install'), '');
  return app;
}

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-update-e2e-'));
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  const sim = await startSim(path.resolve(args.sim));
  const member = await sim.call('POST', '/member', {});
  const service = await sim.call('POST', '/releases', {});
  const app = makeInstall(root);
  const started = path.join(root, 'started.txt');
  const env = privateHomeEnv(home, {
    VORNALE_MEMBER_BASE: member.base,
    SSL_CERT_FILE: member.caFile,
    VORNALE_UPDATER_PUBKEY: service.publicKey,
  });
  delete env.ADB;
  const d = new Driver(await freePort());
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const text = () => d.exec('return document.body.innerText');
  const hash = () => d.exec('return location.hash');
  const go = (h) => d.exec('location.hash = arguments[0]', h);
  const visible = (css) => d.exec(`const e = document.querySelector(arguments[0]); return !!e && e.offsetParent !== null`, css);
  const dialogText = () => d.exec(`const e = [...document.querySelectorAll('[data-test=updater-dialog]')].find((x) => x.offsetParent !== null);
    return e ? e.closest('.el-dialog').innerText : ''`);
  const waitDialog = (want, ms = 10000) => d.waitFor(`the dialog with ${want}`, async () => ((await dialogText()).includes(want) ? true : null), ms);
  const state = async () => (await d.run(`return await v.core.invoke('updater_state', {})`)).ok;
  const checks = async () => (await sim.call('GET', '/releases/requests')).filter((r) => r.path.endsWith('/update/check'));
  const knobs = (route, k = {}) => sim.call('POST', '/releases/knobs', { route, ...k });
  // The dropdown may still be open (or closing) from an earlier step: open it only when its item is hidden, and let
  // its opening transition end before the item is clicked.
  const menuCheck = async () => {
    if (!(await visible('[data-test=check-update]'))) await d.click('[data-test=user-menu]');
    await d.waitFor('the user menu', () => visible('[data-test=check-update]'), 5000);
    await sleep(400);
    await d.click('[data-test=check-update]');
  };
  const latest = (extra) => ({ hasUpdate: true, force: false, latest: { versionName: '0.1.8', versionCode: 1008, releaseDate: '2026-12-01', notes: '修复若干问题', fileSize: 15000000, downloadUrl: null, ...extra }, note: null });

  try {
    await sim.call('POST', '/releases/release', { version: '0.1.7', notes: '上一版', date: '2026-11-01' });
    await sim.call('POST', '/releases/release', {
      version: '0.1.8', notes: '修复若干问题', date: '2026-12-01',
      files: [
        { name: 'vornale-console', data: `#!/bin/sh\nprintf '%s\\n' "$0" "$@" > '${started}'\n`, mode: 0o755 },
        { name: '.vornale-install', data: '' },
      ],
    });
    await sim.call('POST', '/releases/release', { version: '0.2.0-beta.1', channel: 'beta', notes: '测试' });
    await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
    await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: path.join(app, 'vornale-console'), args: ['--automation'] } } });
    await d.waitFor('the sign-in page', async () => (await hash()).startsWith('#/auth/login'));
    await d.run(`await v.core.invoke('updater_set_skipped', { version: '0.1.8' })`);

    // Signing in mounts the layout; 20 s later the silent check finds the skipped release and shows no dialog.
    await sim.call('DELETE', '/member/requests');
    await d.type('input[data-test=target]', '13800138000');
    await d.type('input[data-test=password]', 'secret1');
    await d.click('button[data-test=login]');
    await d.waitFor('the layout', async () => (await hash()).startsWith('#/cloud/'), 15000);
    const mounted = Date.now();
    await sleep(15000);
    check('no check before 20 s', (await checks()).length === 0, await checks());
    const silent = await d.waitFor('the silent check', async () => ((await checks()).length ? Date.now() - mounted : null), 15000).catch((e) => String(e));
    await sleep(500);
    check('the silent check runs about 20 s after the layout mounts: ' + silent, typeof silent === 'number' && silent >= 19000, silent);
    check('a skipped release opens no dialog', !(await dialogText()), await dialogText());
    await d.click('[data-test=user-menu]');
    const label = await d.waitFor('the menu label', async () => {
      const t = await d.exec(`return document.querySelector('[data-test=check-update]')?.textContent.trim()`);
      return t && t !== '检查更新' ? t : null;
    }, 5000).catch((e) => String(e));
    check('the user menu marks the skipped release available', label === '发现新版本 v0.1.8', label);

    // The user menu's check opens the dialog with the release's size and notes.
    await knobs('check', { body: latest() });
    await menuCheck();
    const found = await waitDialog('发现新版本 v0.1.8').catch((e) => String(e));
    const body = await dialogText();
    check('a manual check opens 发现新版本 v0.1.8 with 包大小 14.3 MB', found === true && body.includes('包大小 14.3 MB') && body.includes('修复若干问题'), body);
    check('an unforced release offers 跳过此版本 and 稍后', body.includes('跳过此版本') && body.includes('稍后') && body.includes('立即更新'), body);
    await d.click('[data-test=updater-later]');
    await d.waitFor('the dialog to close', async () => !(await dialogText()), 5000);
    check('稍后 leaves the skipped version alone', (await state()).skippedVersion === '0.1.8', await state());

    await knobs('check', { body: latest({ fileSize: 524288 }) });
    await menuCheck();
    await waitDialog('包大小').catch(() => {});
    check('524,288 bytes show 512 KB', (await dialogText()).includes('包大小 512 KB'), await dialogText());
    await d.run(`await v.core.invoke('updater_set_skipped', { version: null })`);
    await d.click('[data-test=updater-skip]');
    await d.waitFor('the dialog to close', async () => !(await dialogText()), 5000).catch(() => {});
    check('跳过此版本 records the version', (await state()).skippedVersion === '0.1.8', await state());

    await knobs('check', { body: { ...latest(), force: true } });
    await menuCheck();
    await waitDialog('立即更新').catch(() => {});
    const forced = await dialogText();
    check('a forced release hides 跳过此版本 and 稍后', !forced.includes('跳过此版本') && !forced.includes('稍后') && forced.includes('立即更新'), forced);
    for (const b of await d.exec(`return [...document.querySelectorAll('.el-dialog__headerbtn')].filter((e) => e.offsetParent !== null).slice(0, 1)`)) await d.click(b);
    await sleep(300);

    // A service that does not answer well: 更新检查失败 with 重试, which asks again.
    await knobs('check', { status: 503 });
    await menuCheck();
    const failed = await waitDialog('更新检查失败').then(() => dialogText()).catch((e) => String(e));
    check('an unreachable service shows 更新检查失败 with 重试', failed.includes('重试') && failed.includes('http 503'), failed);
    const before = (await checks()).length;
    await d.click('[data-test=updater-retry]');
    await d.waitFor('the retried check', async () => (await checks()).length > before, 5000).catch(() => {});
    check('重试 checks again', (await checks()).length === before + 1, null);
    // 取消 shows only once the retried check has failed too; the dialog's modal layer must be gone before the
    // next page is clicked.
    await d.waitFor('the retried check to fail', () => visible('[data-test=updater-cancel]'), 10000);
    await d.click('[data-test=updater-cancel]');
    await d.waitFor('the dialog to close', async () => !(await dialogText()), 5000);
    await knobs('check');

    // The change log: linux from the user agent, the running version tagged, the beta channel only shown.
    await sim.call('DELETE', '/member/requests');
    await go('#/plan/log');
    await d.waitFor('the change log', async () => (await text()).includes('v0.1.8'), 10000).catch(() => {});
    const logs = (await sim.call('GET', '/releases/requests')).filter((r) => r.path.endsWith('/update/changelog'));
    check('the change log asks linux, stable, 20', logs.length > 0 && logs[logs.length - 1].query === '?platform=linux&channel=stable&limit=20', logs);
    const tagged = await d.exec(`return [...document.querySelectorAll('[data-test=change-log-current]')].map((e) => e.closest('h4').textContent.trim())`);
    check('the running version is tagged 当前版本', tagged.length === 1 && /^v0\.1\.7\s*当前版本$/.test(tagged[0]), tagged);
    await d.click('[data-test=channel-beta]');
    await d.waitFor('the beta list', async () => (await text()).includes('v0.2.0-beta.1'), 10000).catch(() => {});
    check('测试版 lists the beta releases', (await text()).includes('v0.2.0-beta.1'), null);
    check('测试版 leaves the updater channel as it was', (await state()).channel === 'stable', await state());

    // 立即更新: progress, then the packaged program starts from the install folder with the same arguments.
    await knobs('package', { bytesPerSecond: 400 });
    await d.run(`await v.core.invoke('updater_set_skipped', { version: null })`);
    await menuCheck();
    await waitDialog('立即更新');

    // A page watching a session holds the install back (its device need not answer: the viewer alone counts).
    const busy = async () => (await d.run(`return (await v.core.invoke('updater_busy_state', {})).streaming`)).ok;
    const opened = await d.run(`const { port } = await v.core.invoke('stream_relay_start', {});
      window.__cast = new WebSocket('ws://127.0.0.1:' + port + '/stream?device=127.0.0.1%3A9&role=viewer');
      await new Promise((ok, no) => { window.__cast.onopen = ok; window.__cast.onerror = () => no(new Error('no relay')); });
      return true;`);
    await d.waitFor('the watched session', async () => ((await busy()) === 1 ? true : null), 10000).catch(() => {});
    await d.click('[data-test=updater-install]');
    const casting = await d.waitFor('the casting detail', async () => {
      const t = await dialogText();
      return t.includes('有 1 个投屏会话正在进行，请先关闭投屏再更新') ? t : null;
    }, 10000).catch((e) => String(e));
    check('casting refuses: the dialog says the update has not started and why, and still offers 立即更新',
      opened.ok === true && casting.includes('立即更新') && !/下载中/.test(casting), { opened, casting });
    await d.exec(`window.__cast.close()`);
    await d.waitFor('no watched session', async () => ((await busy()) === 0 ? true : null), 15000).catch(() => {});
    // The warning follows the console's count: with the viewer gone it leaves the dialog by itself, the offer kept.
    const cleared = await d.waitFor('the casting warning to go', async () => (!(await dialogText()).includes('投屏会话') ? true : null), 10000).catch(() => false);
    const after = await dialogText();
    check('once the session is closed the casting warning goes without another 立即更新, which is still offered', cleared === true && after.includes('立即更新'), after);

    await d.click('[data-test=updater-install]');
    const progress = await d.waitFor('the download', async () => {
      const m = /下载中 (\d+)%/.exec(await dialogText());
      return m ? m[0] : null;
    }, 10000).catch((e) => String(e));
    check('立即更新 shows ' + progress, /^下载中 \d+%$/.test(progress), progress);
    const restarted = await d.waitFor('the restart', async () => (fs.existsSync(started) ? fs.readFileSync(started, 'utf8') : null), 60000).catch((e) => String(e));
    const lines = restarted.split('\n');
    check('the restart runs the installed program with its arguments', lines[0] === path.join(app, 'vornale-console') && lines.includes('--automation'), restarted);
    check('the old install folder is kept as .previous', fs.existsSync(path.join(`${app}.previous`, 'vornale-console')), null);
    const adbLog = path.join(root, 'adb.log');
    check('adb was stopped for the install', fs.existsSync(adbLog) && fs.readFileSync(adbLog, 'utf8').includes('kill-server'), null);
    d.session = '';
  } catch (e) {
    check('end-to-end run', false, String(e && e.stack ? e.stack : e));
  } finally {
    await d.stop();
    driverProcess.kill('SIGTERM');
    sim.child.stdin.end();
    fs.rmSync(root, { recursive: true, force: true });
  }
  tally.finish();
}

main();
