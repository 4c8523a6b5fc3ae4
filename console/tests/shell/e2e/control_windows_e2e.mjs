// Control windows and live tiles in the real console, over two sandboxed instances (real screen servers behind
// Debian's adb): a control window's title, a locked console covering its control windows, a double click on a live
// tile's picture, header and navigation bar, and the console's shortcuts and held keys typed with real X key events:
// Ctrl+K and Alt+L in a control window are carried out by the main window and press nothing on the phone, a key held
// through the computer keyboard stops pressing when let go or locked, Alt+L over a focused live picture presses
// nothing on the phone, and Ctrl+K behind the lock screen opens nothing. Run under
//   dbus-run-session -- xvfb-run -a node control_windows_e2e.mjs --console <binary> --sim <sim.mjs> --repo <source> --out <folder>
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
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const LOCK_PASSWORD = 'pin-4321';

const tally = new Tally();
const check = tally.check;

async function main() {
  if (process.getuid?.() !== 0 || !fs.existsSync(ADB)) {
    console.log('skip: the simulator needs root and Debian adb');
    return;
  }
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-control-windows-e2e-'));
  const sim = await startSim(path.resolve(args.sim), 600);
  const member = await sim.call('POST', '/member', {});
  const apiPort = await freePort();
  const adbPort = String(await freePort());
  const box = await sim.call('POST', '/boxes', { apiPort, agent: false, slots: 4 });
  const i1 = await sim.call('POST', `/boxes/${box.ip}/instances`, { slot: 1, knobs: { screen: '720x1280' } });
  const i2 = await sim.call('POST', `/boxes/${box.ip}/instances`, { slot: 2, knobs: { screen: '720x1280' } });
  const hosts = [{ id: box.deviceId, name: 'box-1', ip: box.ip, port: apiPort, deviceId: box.deviceId }];

  const env = streamingEnv(home, { repo: REPO, adb: ADB, adbPort, member });
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, cwd: home, stdio: ['ignore', 'inherit', 'inherit'] });
  const eventually = async (what, fn, ms = 15000) => d.waitFor(what, fn, ms).catch(() => null);
  const page = async (body, ...a) => {
    const r = await d.run(`const B = window.__vornaleBoxes; ${body}`, ...a);
    if (r.err !== undefined) throw new Error(r.err);
    return r.ok;
  };
  const visible = (sel) => d.exec(`const e = document.querySelector(arguments[0]); return !!e && e.getClientRects().length > 0`, sel);
  const card = (slot) => `[data-test=wall] [data-slot-key="${box.deviceId}#${slot}"]`;
  const windows = () => page(`return await window.__VORNALE__.core.invoke('plugin:window|get_all_windows', {});`);
  const labelOf = (inst) => `cloud-control-${box.ip.replace(/[^A-Za-z0-9-]/g, '-')}-${inst.adbPort}`;
  const controls = async (inst, name) => (await sim.call('GET', `/instances/${inst.id}/logs?kind=control`)).filter((e) => e.name === name);
  const since = async (inst, name, n) => (await controls(inst, name)).slice(n);
  // Switches the driver to the window of that label; answers the handle.
  const switchTo = async (label) => {
    for (const h of await d.wd('GET', '/window/handles')) {
      await d.wd('POST', '/window', { handle: h });
      if ((await d.exec('return window.__VORNALE__ ? window.__VORNALE__.label : null').catch(() => null)) === label) return h;
    }
    throw new Error(`no window ${label}`);
  };
  const painted = (root) =>
    d.exec(`const c = document.querySelector(arguments[0] + ' [data-test=stream-picture]');
      return !!c && c.width > 8 && !document.querySelector(arguments[0] + ' [data-test=stream-loading]')`, root);
  // A tap on the centre of the picture given straight to the canvas: what reaches the viewer whatever lies over it.
  const tapPicture = (root) =>
    d.exec(`const c = document.querySelector(arguments[0] + ' [data-test=stream-picture]'); const b = c.getBoundingClientRect();
      const at = { pointerId: 1, pointerType: 'mouse', clientX: b.left + b.width / 2, clientY: b.top + b.height / 2, button: 0, bubbles: true, cancelable: true };
      c.dispatchEvent(new PointerEvent('pointerdown', { ...at, buttons: 1 }));
      c.dispatchEvent(new PointerEvent('pointerup', { ...at, buttons: 0 }));`, root);
  // Text typed on the computer keyboard into the viewer, which holds the focus.
  const typeInto = async (text) => {
    await d.exec(`document.querySelector('[data-test=stream-canvas]').focus()`);
    await d.actions([{ type: 'key', id: 'kb', actions: [...text].flatMap((c) => [{ type: 'keyDown', value: c }, { type: 'keyUp', value: c }]) }]);
  };
  // Real X input on the console's main window (xdotool, as a person's keyboard).
  const xdo = (...a) => spawnSync('xdotool', a, { env, encoding: 'utf8' });
  const focusedOn = (css) => d.exec(`return !!document.activeElement && !!document.activeElement.closest(arguments[0])`, css);
  // Keys that reached the instance from `n` on, up to the home key pressed as a marker: the control channel keeps
  // its order, so whatever was sent before the marker has arrived once the marker's up has.
  const keysUpToMarker = async (n, home = `${card(1)} [data-test=card-nav-3]`) => {
    await d.click(home);
    return eventually('the home key marker', async () => {
      const k = await since(i1, 'inject_keycode', n);
      const end = k.findIndex((e) => e.keycode === 3 && e.action === 1);
      return end >= 0 ? k.slice(0, end + 1).filter((e) => e.keycode !== 3) : null;
    });
  };
  // The X window of that title.
  const xwinNamed = (title) => xdo('search', '--name', `^${title.replace(/[.*+?^$()|[\]{}\\]/g, '\\$&')}$`).stdout.trim().split('\n')[0];
  // Keys the instance's input method received (the computer keyboard's path), with their arrival times.
  const imeKeys = async (inst) => (await sim.call('GET', `/instances/${inst.id}/logs?kind=typed`)).filter((e) => typeof e.keycode === 'number');
  // Locks with Alt+L typed on the X keyboard (in whichever window has it) and the password typed into the main
  // window's lock dialog, which the driver watches.
  const lockWithKeys = async () => {
    xdo('keydown', 'alt');
    xdo('key', 'l');
    xdo('keyup', 'alt');
    const asked = await eventually('the lock field focused', () => focusedOn('input[data-test=lock-password]'), 15000);
    if (asked) {
      xdo('type', '--delay', '30', LOCK_PASSWORD);
      xdo('key', 'Return');
    }
    return (await eventually('the unlock field focused', () => focusedOn('input[data-test=unlock-password]'), 15000)) === true;
  };

  try {
    await openSignedIn(d, CONSOLE);
    const main = await d.wd('GET', '/window');
    await page(`await B.cloud().replaceHosts(arguments[0]);`, hosts);
    await d.exec(`location.hash = '#/cloud/devices'`);
    await d.waitFor('the devices page', () => visible('[data-test=select-all]'), 30000);
    await page(`B.cloud().stopPolling();`);
    await d.waitFor('both instances listed', () =>
      page(`await B.cloud().refreshSidebar(true); const g = B.cloud().hostGroups;
        return (g.length === 1 && !g[0].error && g[0].devices.filter((p) => p.status === 'running').length === 2) || null;`), 90000);
    await d.waitFor('both cards on the wall', async () => {
      if (await d.exec(`return !!document.querySelector(arguments[0]) && !!document.querySelector(arguments[1])`, card(1), card(2))) return true;
      await d.click('[data-test=select-all]');
      return null;
    }, 30000);

    // Window mode: the header's double click opens the instance's control window, titled with its name.
    await page(`B.cloud().openMode = 'window';`);
    const wlabel = labelOf(i1);
    let opened = null;
    for (let i = 0; i < 3 && !opened; i += 1) {
      const id = await d.element(`${card(1)} .device-card__type`);
      const click = [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
      await d.pointer([{ type: 'pointerMove', duration: 0, origin: { [ELEMENT]: id }, x: 0, y: 0 }, ...click, ...click]);
      opened = await eventually('the control window', async () => ((await windows()).includes(wlabel) ? true : null), 10000);
    }
    const title = await eventually('the window title', () =>
      page(`return await window.__VORNALE__.window.getWindow(arguments[0]).title();`, wlabel).catch(() => null));
    check(`the control window's title bar reads "云机投屏 · ${i1.name}"`, opened === true && title === `云机投屏 · ${i1.name}`, { opened, title });

    const ctl = await switchTo(wlabel);
    const shown = await eventually('the control window picture', () => painted('body'), 90000);
    check('the control window streams the instance', shown === true, await d.exec('return document.body.innerText'));
    const touches0 = (await controls(i1, 'inject_touch')).length;
    const keys0 = (await controls(i1, 'inject_keycode')).length;

    // Locked from the main window: the control window is covered and nothing given to its viewer reaches the phone.
    await d.wd('POST', '/window', { handle: main });
    await d.actions([{ type: 'key', id: 'kb', actions: [{ type: 'keyDown', value: '\uE00A' }, { type: 'keyDown', value: 'l' }, { type: 'keyUp', value: 'l' }, { type: 'keyUp', value: '\uE00A' }] }])
      .catch(() => d.exec(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'l', code: 'KeyL', altKey: true, bubbles: true }))`));
    await d.waitFor('the lock dialog', () => visible('input[data-test=lock-password]'), 10000);
    await d.type('input[data-test=lock-password]', LOCK_PASSWORD);
    await d.click('button[data-test=lock-submit]');
    await d.waitFor('the unlock form', () => visible('[data-test=unlock-screen]'), 10000);
    await d.wd('POST', '/window', { handle: ctl });
    const covered = await eventually('the cover', () => visible('[data-test=cw-lock-cover]'), 15000);
    const cover = await d.exec(`const c = document.querySelector('[data-test=cw-lock-cover]'); const body = document.querySelector('.cw-body').getBoundingClientRect();
      const r = c ? c.getBoundingClientRect() : null; const picture = document.querySelector('.picture');
      return { background: c ? getComputedStyle(c).backgroundColor : null, over: !!r && r.left <= body.left && r.top <= body.top && r.right >= body.right && r.bottom >= body.bottom,
        picture: picture ? getComputedStyle(picture).visibility : null }`);
    check('locking the main window covers the control window opaquely, its picture hidden', covered === true && cover.over && /^rgb\(/.test(cover.background) && cover.picture === 'hidden', { covered, cover });
    await tapPicture('body');
    await typeInto('ab');

    // A control window opened while locked starts covered.
    const second = labelOf(i2);
    await d.wd('POST', '/window', { handle: main });
    await page(`await window.__VORNALE__.window.createWindow(arguments[0], { url: arguments[1], visible: true, focus: false, width: 432, height: 840 });`, second,
      `/#/cloud-control/stream?name=${i2.name}&label=${i2.name}&hostIp=${box.ip}&adbPort=${i2.adbPort}`);
    await switchTo(second);
    const startsCovered = await eventually('the second window covered', () => visible('[data-test=cw-lock-cover]'), 30000);
    check('a control window opened while locked starts covered', startsCovered === true, await d.exec('return document.body.innerText'));
    await d.wd('POST', '/window', { handle: main });
    await page(`await window.__VORNALE__.core.invoke('plugin:window|destroy', { label: arguments[0] });`, second);

    // Unlocked: the cover lifts and the same tap arrives, alone: the control channel keeps its order, so anything
    // sent while locked would have arrived before it.
    await d.type('input[data-test=unlock-password]', LOCK_PASSWORD);
    await d.click('button[data-test=unlock-submit]');
    await d.waitFor('unlocked', async () => !(await visible('[data-test=unlock-screen]')), 10000);
    await d.wd('POST', '/window', { handle: ctl });
    const lifted = await eventually('the cover to lift', async () => !(await visible('[data-test=cw-lock-cover]')) || null);
    await tapPicture('body');
    const after = await eventually('the tap after unlocking', async () => {
      const t = await since(i1, 'inject_touch', touches0);
      return t.some((e) => e.action === 1) ? t : null;
    });
    const keys = await since(i1, 'inject_keycode', keys0);
    check(
      'while locked a tap and typed text reach nothing; once unlocked the same tap arrives',
      lifted === true && !!after && JSON.stringify(after.map((e) => e.action)) === '[0,1]' && keys.length === 0,
      { lifted, after, keys },
    );

    // The console's shortcuts typed with real X keys in the control window (computer keyboard off): Ctrl+K brings the
    // main window forward with its page search, Alt+L with its lock dialog, whose password typed next locks the
    // console; none of their keys, modifiers included, reaches the phone, nor does the password.
    const ctlX = xwinNamed(`云机投屏 · ${i1.name}`);
    const mainX = xwinNamed(await page(`return await window.__VORNALE__.window.getWindow('main').title();`));
    const focusViewer = async () => {
      await d.wd('POST', '/window', { handle: ctl });
      xdo('windowfocus', '--sync', ctlX);
      await d.exec(`document.querySelector('[data-test=stream-canvas]').focus()`);
      return eventually('the viewer focused', () => focusedOn('[data-test=stream-canvas]'));
    };
    const keysS = (await controls(i1, 'inject_keycode')).length;
    const imeS = (await imeKeys(i1)).length;
    const viewerS = await focusViewer();
    xdo('key', 'ctrl+k');
    await d.wd('POST', '/window', { handle: main });
    const searched = await eventually('the main window searching', () => focusedOn('input[data-test=search-input]'));
    xdo('key', 'Escape');
    await eventually('the search closed', async () => !(await visible('input[data-test=search-input]')) || null);
    const viewerL = await focusViewer();
    await d.wd('POST', '/window', { handle: main });
    const lockedS = await lockWithKeys();
    await d.wd('POST', '/window', { handle: ctl });
    const coveredS = await eventually('the cover', () => visible('[data-test=cw-lock-cover]'));
    await d.wd('POST', '/window', { handle: main });
    xdo('type', '--delay', '30', LOCK_PASSWORD);
    xdo('key', 'Return');
    const unlockedS = await eventually('unlocked', async () => !(await visible('[data-test=unlock-screen]')) || null);
    await d.wd('POST', '/window', { handle: ctl });
    await eventually('the cover to lift', async () => !(await visible('[data-test=cw-lock-cover]')) || null);
    const keysS1 = (await keysUpToMarker(keysS, '[data-test=cw-home]')) ?? null;
    const imeS1 = (await imeKeys(i1)).slice(imeS);
    check(
      'Ctrl+K and Alt+L in a control window open the main window\'s search and lock dialog, the password typed then locks, and no key reaches the phone',
      viewerS === true && viewerL === true && searched === true && lockedS && coveredS === true && unlockedS === true &&
        !!keysS1 && keysS1.length === 0 && imeS1.length === 0,
      { viewerS, viewerL, searched, lockedS, coveredS, unlockedS, keysS1, imeS1 },
    );

    // A key held through the computer keyboard (X repeats it every 40 ms, far faster than the phone takes keys):
    // once let go, at most the press already on its way arrives after the key-up was seen, and none after the up.
    await d.wd('POST', '/window', { handle: ctl });
    await d.click('[data-test=tool-ime]');
    const keyboardOn = await eventually('the computer keyboard', async () =>
      (await d.exec(`return document.querySelector('[data-test=ime-strip]')?.textContent || ''`)).includes('点云机输入框后') || null, 90000);
    const pictureEl = await d.element('[data-test=stream-picture]');
    await d.pointer([{ type: 'pointerMove', duration: 0, origin: { [ELEMENT]: pictureEl }, x: 0, y: 0 }, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }]);
    xdo('windowfocus', '--sync', ctlX);
    const captureFocused = await eventually('the text capture focused', () => focusedOn('[data-test=ime-capture]'));
    await d.exec(`window.__seen = []; window.addEventListener('keyup', (e) => window.__seen.push({ code: e.code, at: Date.now() }), true);`);
    const holdFrom = (await imeKeys(i1)).length;
    xdo('keydown', 'Right');
    await new Promise((r) => setTimeout(r, 2000));
    xdo('keyup', 'Right');
    const held = await eventually('the key-up on the phone', async () => {
      const k = (await imeKeys(i1)).slice(holdFrom);
      return k.some((e) => e.keycode === 22 && e.action === 1) ? k : null;
    }, 30000);
    const upSeen = (await d.exec('return window.__seen')).find((e) => e.code === 'ArrowRight')?.at ?? null;
    const upAt = held ? held.findIndex((e) => e.action === 1) : -1;
    const lateDowns = held && upSeen ? held.filter((e) => e.action === 0 && e.t > upSeen).length : null;
    check(
      'a key held 2 s through the computer keyboard stops pressing when let go: no press after its key-up, at most the one under way once it was seen',
      keyboardOn === true && captureFocused === true && !!held && held.every((e) => e.keycode === 22) && held.filter((e) => e.action === 0).length >= 1 &&
        upAt === held.length - 1 && lateDowns !== null && lateDowns <= 1,
      { keyboardOn, captureFocused, held, upSeen, lateDowns },
    );

    // Held again, and the console locked with Alt+L in this window meanwhile: after the lock nothing but the key-up
    // reaches the phone, and nothing but the held key at all (neither ALT nor L nor the password).
    const lockFrom = (await imeKeys(i1)).length;
    const keysH = (await controls(i1, 'inject_keycode')).length;
    await d.wd('POST', '/window', { handle: main });
    await d.exec(`window.__lockedAt = null;
      window.__lockWatch = new MutationObserver(() => { if (window.__lockedAt === null && document.querySelector('[data-test=unlock-screen]')) window.__lockedAt = Date.now(); });
      window.__lockWatch.observe(document.body, { childList: true, subtree: true });`);
    xdo('keydown', 'Right');
    await new Promise((r) => setTimeout(r, 1500));
    const lockedH = await lockWithKeys();
    xdo('keyup', 'Right');
    const lockedAt = await d.exec('window.__lockWatch.disconnect(); return window.__lockedAt');
    xdo('type', '--delay', '30', LOCK_PASSWORD);
    xdo('key', 'Return');
    const unlockedH = await eventually('unlocked', async () => !(await visible('[data-test=unlock-screen]')) || null);
    const heldH = await eventually('the key-up on the phone', async () => {
      const k = (await imeKeys(i1)).slice(lockFrom);
      return k.some((e) => e.keycode === 22 && e.action === 1) ? k : null;
    }, 30000);
    const afterLock = heldH && lockedAt ? heldH.filter((e) => e.t >= lockedAt) : null;
    const keysH1 = (await controls(i1, 'inject_keycode')).slice(keysH);
    check(
      'locking with Alt+L in a control window while a key is held through the computer keyboard: after the lock only its key-up arrives, and no other key at all',
      lockedH && unlockedH === true && !!heldH && heldH.every((e) => e.keycode === 22) && heldH[heldH.length - 1].action === 1 &&
        !!afterLock && afterLock.every((e) => e.action === 1) && keysH1.length === 0,
      { lockedH, unlockedH, lockedAt, heldH, afterLock, keysH1 },
    );
    await d.wd('POST', '/window', { handle: ctl });
    await d.click('[data-test=tool-ime]').catch(() => undefined);
    await eventually('the computer keyboard off', async () => !(await visible('[data-test=ime-strip]')) || null, 30000);

    await d.wd('POST', '/window', { handle: main });
    await page(`await window.__VORNALE__.core.invoke('plugin:window|destroy', { label: arguments[0] });`, wlabel);

    // Live tiles, in-page viewer mode: a double click on the picture is two taps and opens nothing; on the header
    // it opens the instance and taps nothing.
    await page(`B.cloud().openMode = 'dialog';`);
    await d.exec(`window.__opened = []; window.__dbl = [];
      document.addEventListener('dblclick', (e) => window.__dbl.push(e.target.closest('[data-test=card-live]') ? 'picture' : 'other'), true);
      new MutationObserver(() => { const e = document.querySelector('[data-test=stream-dialog]'); if (e && e.getClientRects().length && !window.__opened.length) window.__opened.push(Date.now()); })
        .observe(document.body, { childList: true, subtree: true, attributes: true });`);
    await d.click('[data-test=live-toggle] input');
    const live = await eventually('the live tile', () => painted(card(1)), 90000);
    check('live preview paints the tile', live === true, null);
    let taps = null;
    for (let i = 0; i < 3 && !taps; i += 1) {
      const n = (await controls(i1, 'inject_touch')).length;
      const dbl = (await d.exec('return window.__dbl.length'));
      const id = await d.element(`${card(1)} [data-test=stream-picture]`);
      const click = [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
      await d.pointer([{ type: 'pointerMove', duration: 0, origin: { [ELEMENT]: id }, x: 0, y: 0 }, ...click, ...click]);
      const arrived = await eventually('two taps', async () => {
        const t = await since(i1, 'inject_touch', n);
        return t.length >= 4 ? t : null;
      });
      // A loaded machine may space the two clicks past the double-click time: then try again.
      if (arrived && (await d.exec('return window.__dbl.slice(arguments[0])', dbl)).includes('picture')) taps = arrived;
    }
    const t1 = Date.now();
    const headerTouches = (await controls(i1, 'inject_touch')).length;
    let dialog = null;
    for (let i = 0; i < 3 && !dialog; i += 1) {
      const id = await d.element(`${card(1)} .device-card__type`);
      const click = [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
      await d.pointer([{ type: 'pointerMove', duration: 0, origin: { [ELEMENT]: id }, x: 0, y: 0 }, ...click, ...click]);
      dialog = await eventually('the in-page viewer', () => visible('[data-test=stream-dialog]'), 10000);
    }
    const openedAt = await d.exec('return window.__opened');
    check(
      'a double click on a live picture sends two taps and opens no viewer',
      !!taps && JSON.stringify(taps.slice(0, 4).map((e) => e.action)) === '[0,1,0,1]' && openedAt.length === 1 && openedAt[0] >= t1,
      { taps, openedAt, t1 },
    );
    // Once open, one tap on the tile: it arrives alone, so the header's double click sent none before it.
    await tapPicture(card(1));
    const afterHeader = await eventually('the tile tap', async () => {
      const t = await since(i1, 'inject_touch', headerTouches);
      return t.some((e) => e.action === 1) ? t : null;
    });
    check(
      'a double click on a live tile\'s header opens the in-page viewer and taps nothing',
      dialog === true && !!afterHeader && JSON.stringify(afterHeader.map((e) => e.action)) === '[0,1]',
      { dialog, afterHeader },
    );

    // A double click on the tile's 返回 button: two key presses, and nothing opens.
    await d.click('[data-test=stream-dialog-close]');
    await d.waitFor('the in-page viewer closed', async () => !(await visible('[data-test=stream-dialog]')) || null, 10000);
    await d.exec(`window.__opened = []; window.__navDbl = 0;
      document.addEventListener('dblclick', (e) => { if (e.target.closest('[data-test=card-nav-4]')) window.__navDbl += 1; }, true);`);
    let backs = null;
    for (let i = 0; i < 3 && !backs; i += 1) {
      const n = (await controls(i1, 'inject_keycode')).length;
      const dbl = await d.exec('return window.__navDbl');
      const id = await d.element(`${card(1)} [data-test=card-nav-4]`);
      const click = [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
      await d.pointer([{ type: 'pointerMove', duration: 0, origin: { [ELEMENT]: id }, x: 0, y: 0 }, ...click, ...click]);
      const arrived = await eventually('two back presses', async () => {
        const k = (await since(i1, 'inject_keycode', n)).filter((e) => e.keycode === 4);
        return k.length >= 4 ? k : null;
      });
      // A loaded machine may space the two clicks past the double-click time: then try again.
      if (arrived && (await d.exec('return window.__navDbl')) > dbl) backs = arrived;
    }
    const openedByNav = await d.exec('return window.__opened.length');
    check(
      'a double click on a live tile\'s 返回 sends BACK twice and opens no viewer',
      !!backs && JSON.stringify(backs.slice(0, 4).map((e) => e.action)) === '[0,1,0,1]' && openedByNav === 0 && !(await visible('[data-test=stream-dialog]')),
      { backs, openedByNav },
    );

    // Alt+L typed on the X keyboard over the focused live picture: the console locks, and the phone is left with
    // no key down (the shortcut's own key never reaches it).
    const xwin = mainX;
    const keysA = (await controls(i1, 'inject_keycode')).length;
    const picture = await d.element(`${card(1)} [data-test=stream-picture]`);
    await d.pointer([{ type: 'pointerMove', duration: 0, origin: { [ELEMENT]: picture }, x: 0, y: 0 }, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }]);
    xdo('windowfocus', '--sync', xwin);
    const pictureFocused = await eventually('the picture focused', () => focusedOn(`${card(1)} [data-test=card-live]`));
    const lockedA = pictureFocused === true && (await lockWithKeys());
    xdo('type', '--delay', '30', LOCK_PASSWORD);
    xdo('key', 'Return');
    const unlockedA = await eventually('unlocked', async () => !(await visible('[data-test=unlock-screen]')) || null);
    const keysAfterLock = (await keysUpToMarker(keysA)) ?? [];
    check(
      'Alt+L over a focused live picture locks, and no key reaches the phone (neither ALT nor L)',
      lockedA && unlockedA === true && keysAfterLock.length === 0,
      { pictureFocused, xwin, lockedA, unlockedA, keysAfterLock },
    );

    // Behind the lock screen Ctrl+K opens nothing: the password typed then goes into the unlock field and unlocks.
    await d.exec(`window.__searchShown = false;
      window.__searchWatch = new MutationObserver(() => { const i = document.querySelector('input[data-test=search-input]'); if (i && i.getClientRects().length) window.__searchShown = true; });
      window.__searchWatch.observe(document.body, { childList: true, subtree: true, attributes: true });`);
    xdo('windowfocus', '--sync', xwin);
    const lockedB = await lockWithKeys();
    xdo('key', 'ctrl+k');
    xdo('type', '--delay', '30', LOCK_PASSWORD);
    xdo('key', 'Return');
    const unlockedB = await eventually('unlocked', async () => !(await visible('[data-test=unlock-screen]')) || null);
    const search = await d.exec(`window.__searchWatch.disconnect(); const i = document.querySelector('input[data-test=search-input]');
      return { everShown: window.__searchShown, value: i ? i.value : '' }`);
    check(
      'Ctrl+K while locked opens nothing, and the password typed then unlocks',
      lockedB && unlockedB === true && !search.everShown && search.value === '',
      { lockedB, unlockedB, search },
    );
  } catch (e) {
    await reportBreak(check, d, args.out, 'control_windows_e2e', e);
  } finally {
    spawnSync(ADB, ['kill-server'], { env, timeout: 10000 });
    await endRun({ d, driverProcess, sim, home });
  }
  tally.finish();
}

main();
