// The main window's theme switch and sign-out in the real console, over one sandboxed instance (a real screen server
// behind Debian's adb), with real X input (xdotool) and screen grabs of what the X server shows (ffmpeg's x11grab):
// the header's theme button clicked twice leaves the window painting each theme, and signing out from the lock
// screen closes a control window, after which a tap and a key where it stood reach nothing on the phone. Run under
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node main_window_e2e.mjs --console <binary> --sim <sim.mjs> --repo <source> --out <folder>
// Everything talks to loopback only. Without root or Debian's adb the run is skipped.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './loopback.mjs';
import { cliArgs, endRun, openSignedIn, reportBreak, startSim, streamingEnv, Tally } from './run_support.mjs';
import { Driver } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const REPO = path.resolve(args.repo);
const DRIVER = args.driver || 'WebKitWebDriver';
const ADB = '/usr/bin/adb';
const LOCK_PASSWORD = 'pin-4321';

const tally = new Tally();
const check = tally.check;

// What the X server shows in a screen rectangle, in grey levels: their mean and the share of the commonest one (an
// unpainted window is one flat grey). Null when the grab fails.
function screenShade(env, r) {
  const grab = spawnSync(
    'ffmpeg',
    ['-loglevel', 'error', '-f', 'x11grab', '-video_size', `${r.width}x${r.height}`, '-i', `${env.DISPLAY}+${r.x},${r.y}`,
      '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'gray', '-'],
    { env, maxBuffer: 64 << 20 },
  );
  const px = grab.stdout;
  if (grab.status !== 0 || !px || px.length !== r.width * r.height) return null;
  const counts = new Uint32Array(256);
  let sum = 0;
  for (const v of px) {
    counts[v] += 1;
    sum += v;
  }
  return { mean: Math.round(sum / px.length), commonest: Math.max(...counts) / px.length };
}

// The window's rectangle on the screen, inside the screen (the window has no decorations under Xvfb).
async function screenRect(d, xdo) {
  const [sw, sh] = xdo('getdisplaygeometry').stdout.trim().split(/\s+/).map(Number);
  const r = await d.wd('GET', '/window/rect');
  const x = Math.max(0, Math.round(r.x));
  const y = Math.max(0, Math.round(r.y));
  return { x, y, width: Math.min(Math.round(r.width), sw - x), height: Math.min(Math.round(r.height), sh - y) };
}

// The screen point at the middle of an element of the current window, given by a selector or a reference.
async function screenPoint(d, rect, target) {
  const at = await d.exec(`const e = typeof arguments[0] === 'string' ? document.querySelector(arguments[0]) : arguments[0];
    const r = e.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }`, target);
  return [String(Math.round(rect.x + at.x)), String(Math.round(rect.y + at.y))];
}

// The header's sun/moon button clicked twice with the X pointer: each click shows the other theme and the window
// keeps painting (a screen grab of it is never one flat grey, and the dark theme grabs darker than the light one).
async function themeToggleKeepsPainting({ d, env, xdo, eventually }) {
  const rect = await screenRect(d, xdo);
  const isDark = () => d.exec(`return document.documentElement.classList.contains('dark')`);
  const painted = (s) => !!s && s.commonest < 0.97;
  const painting = await d.exec('return window.__VORNALE__.painting');
  const clickWithX = async (button) => {
    const [x, y] = await screenPoint(d, rect, button);
    xdo('mousemove', '--sync', x, y);
    xdo('click', '1');
    // Away from the button, so that its tooltip covers nothing grabbed next.
    xdo('mousemove', '--sync', String(rect.x + Math.round(rect.width / 2)), String(rect.y + rect.height - 4));
  };
  const shots = [{ dark: await isDark(), shade: screenShade(env, rect) }];
  let seen = null;
  for (let i = 0; i < 2; i += 1) {
    const last = shots[shots.length - 1];
    // The console greets the user with a notification a moment after sign-in, over the header's right end: one
    // there is closed, and one that slides in and takes the press gets the button clicked again once it has gone.
    await d.exec(`document.querySelectorAll('.el-notification__closeBtn').forEach((b) => b.click())`);
    await d.click('[data-test=theme-toggle]', { press: clickWithX, timeoutMs: 30000 });
    const shade = await eventually(`the ${last.dark ? 'light' : 'dark'} theme painted`, async () => {
      const s = screenShade(env, rect);
      seen = { dark: await isDark(), shade: s };
      if (seen.dark === last.dark) return null;
      const turned = !!s && !!last.shade && (last.dark ? s.mean > last.shade.mean + 20 : s.mean < last.shade.mean - 20);
      return painted(s) && turned ? s : null;
    }, 30000);
    shots.push({ dark: !last.dark, shade, seen });
  }
  check(
    'the theme button clicked twice with the mouse: the window paints each theme in turn, never an empty grey',
    shots.every((s) => painted(s.shade)),
    { painting, rect, shots },
  );
}

// Locked from the user menu with a control window open, then signed out from the lock screen (返回登录): the
// control window closes, and a real tap on its picture and its 主页 button and a key typed where it stood reach
// nothing on the phone. A control window opened afterwards presses 主页 as a marker: the control log keeps its
// order, so anything sent before it has arrived once it has.
async function signOutClosesControlWindows({ d, sim, box, inst, xdo, eventually, visible, page }) {
  const main = await d.wd('GET', '/window');
  const label = `cloud-control-${box.ip.replace(/[^A-Za-z0-9-]/g, '-')}-${inst.adbPort}`;
  const address = `/#/cloud-control/stream?name=${inst.name}&label=${inst.name}&hostIp=${box.ip}&adbPort=${inst.adbPort}`;
  const windows = () => page(`return await window.__VORNALE__.core.invoke('plugin:window|get_all_windows', {});`);
  const openControl = async () => {
    await d.wd('POST', '/window', { handle: main });
    await page(`await window.__VORNALE__.window.createWindow(arguments[0], { url: arguments[1], visible: true, focus: true, x: 1200, y: 60, width: 432, height: 840 });`,
      label, address);
    for (const h of await d.wd('GET', '/window/handles')) {
      await d.wd('POST', '/window', { handle: h });
      if ((await d.exec('return window.__VORNALE__ ? window.__VORNALE__.label : null').catch(() => null)) === label) break;
    }
    return eventually('the control window picture', () =>
      d.exec(`const c = document.querySelector('[data-test=stream-picture]'); return !!c && c.width > 8 && !document.querySelector('[data-test=stream-loading]')`), 90000);
  };
  const controlLog = async () => sim.call('GET', `/instances/${inst.id}/logs?kind=control`);

  const shown = await openControl();
  const rect = await screenRect(d, xdo);
  const spots = { picture: await screenPoint(d, rect, '[data-test=stream-picture]'), home: await screenPoint(d, rect, '[data-test=cw-home]') };

  await d.wd('POST', '/window', { handle: main });
  await d.click('[data-test=user-menu]');
  await d.click('[data-test=lock]');
  await d.waitFor('the lock dialog', () => visible('input[data-test=lock-password]'), 15000);
  await d.type('input[data-test=lock-password]', LOCK_PASSWORD);
  await d.click('button[data-test=lock-submit]');
  await d.waitFor('the unlock form', () => visible('[data-test=unlock-screen]'), 15000);
  const from = (await controlLog()).length;
  await d.click('[data-test=unlock-back]');
  const signedOut = await eventually('the sign-in page', async () => (await d.exec('return location.hash')).startsWith('#/auth/login') || null);
  const gone = await eventually('the control window closed', async () => !(await windows()).includes(label) || null, 30000);

  xdo('mousemove', '--sync', ...spots.picture);
  xdo('click', '1');
  xdo('mousemove', '--sync', ...spots.home);
  xdo('click', '1');
  xdo('key', 'Escape');
  xdo('key', 'BackSpace');

  const marker = (await openControl()) === true && (await d.click('[data-test=cw-home]').then(() => true, () => false));
  const reached = await eventually('the home key marker', async () => {
    const log = (await controlLog()).slice(from);
    const end = log.findIndex((e) => e.name === 'inject_keycode' && e.keycode === 3 && e.action === 1);
    return end >= 0 ? log.slice(0, end + 1).filter((e) => !(e.name === 'inject_keycode' && e.keycode === 3)) : null;
  }, 30000);
  check(
    'signing out from the lock screen closes the control window, and a real tap and key where it stood reach nothing',
    shown === true && signedOut === true && gone === true && marker && !!reached && reached.filter((e) => /^inject_/.test(e.name)).length === 0,
    { shown, signedOut, gone, marker, reached },
  );
  await d.wd('POST', '/window', { handle: main });
  await page(`await window.__VORNALE__.core.invoke('plugin:window|destroy', { label: arguments[0] });`, label);
}

async function main() {
  if (process.getuid?.() !== 0 || !fs.existsSync(ADB)) {
    console.log('skip: the simulator needs root and Debian adb');
    return;
  }
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-main-window-e2e-'));
  const sim = await startSim(path.resolve(args.sim), 600);
  const member = await sim.call('POST', '/member', {});
  const adbPort = String(await freePort());
  const box = await sim.call('POST', '/boxes', { apiPort: await freePort(), agent: false, slots: 2 });
  const inst = await sim.call('POST', `/boxes/${box.ip}/instances`, { slot: 1, knobs: { screen: '720x1280' } });

  const env = streamingEnv(home, { repo: REPO, adb: ADB, adbPort, member });
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, cwd: home, stdio: ['ignore', 'inherit', 'inherit'] });
  const xdo = (...a) => spawnSync('xdotool', a, { env, encoding: 'utf8' });
  const eventually = async (what, fn, ms = 15000) => d.waitFor(what, fn, ms).catch(() => null);
  const visible = (sel) => d.exec(`const e = document.querySelector(arguments[0]); return !!e && e.getClientRects().length > 0`, sel);
  const page = async (body, ...a) => {
    const r = await d.run(body, ...a);
    if (r.err !== undefined) throw new Error(r.err);
    return r.ok;
  };
  try {
    await openSignedIn(d, CONSOLE);
    const ctx = { d, sim, env, box, inst, xdo, eventually, visible, page };
    await themeToggleKeepsPainting(ctx);
    await signOutClosesControlWindows(ctx);
  } catch (e) {
    await reportBreak(check, d, args.out, 'main_window_e2e', e);
  } finally {
    spawnSync(ADB, ['kill-server'], { env, timeout: 10000 });
    await endRun({ d, driverProcess, sim, home });
  }
  tally.finish();
}

main();
