// The live viewer in the real console: WebKitWebDriver drives the control window page in the console's own web
// view, against the real relay and device sessions and the simulator's instances (Debian's adb, the fake screen
// server's ffmpeg-made H.264, and H.265 on one instance). Run under
//   dbus-run-session -- xvfb-run -a node viewer_e2e.mjs --console <binary> --sim <sim.mjs> --repo <source> --out <folder>
// Everything talks to loopback only. Without root or Debian's adb the run is skipped.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './loopback.mjs';
import { cliArgs, privateHomeEnv, startSim, stopSim, Tally } from './run_support.mjs';
import { Driver, sleep } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const REPO = path.resolve(args.repo);
const OUT = path.resolve(args.out || '.');
const DRIVER = args.driver || 'WebKitWebDriver';
const ADB = '/usr/bin/adb';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

const tally = new Tally();
const check = tally.check;

// Lines of the console's stream trace log (wherever under the private home it lives).
function traceLines(home) {
  const out = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (/trace/i.test(e.name) && e.isFile()) out.push(...fs.readFileSync(p, 'utf8').split('\n'));
    }
  };
  try {
    walk(home);
  } catch {
    // not written yet
  }
  return out;
}

async function main() {
  if (process.getuid?.() !== 0 || !fs.existsSync(ADB)) {
    console.log('skip: the simulator needs root and Debian adb');
    return;
  }
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-viewer-e2e-'));
  const sim = await startSim(path.resolve(args.sim), 900);
  const adbPort = String(await freePort());
  const env = privateHomeEnv(home, {
    ADB,
    ANDROID_ADB_SERVER_PORT: adbPort,
    SCRCPY_SERVER_JAR: path.join(REPO, 'console/resources/scrcpy-v4.1/scrcpy-server'),
    VORNALE_IME_APK: path.join(REPO, 'console/resources/adb-ime/vornale-ime.apk'),
  });
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const logs = async (inst, kind) => sim.call('GET', `/instances/${inst.id}/logs?kind=${kind}`);
  const controls = async (inst, name) => (await logs(inst, 'control')).filter((e) => e.name === name);
  const trace = () => traceLines(home);
  const go = (h) => d.exec('location.hash = arguments[0]', h);
  const q = (inst, extra = '') =>
    `#/cloud-control/stream?name=${inst.id}&label=${inst.id}&hostIp=${inst.host}&adbPort=${inst.port}${extra}`;
  const painted = () =>
    d.exec(`const c = document.querySelector('[data-test=stream-picture]');
      return !!c && c.width > 8 && !document.querySelector('[data-test=stream-loading]')`);
  const waitPainted = (what, ms = 60000) => d.waitFor(what, async () => ((await painted()) ? true : null), ms);
  const snapshot = () => d.exec(`return document.querySelector('[data-test=stream-picture]').toDataURL('image/png')`);
  // The shown picture and where a click at (dx, dy) from its centre lands on the device.
  const pictureCentre = () =>
    d.exec(`const c = document.querySelector('[data-test=stream-picture]'); const b = c.getBoundingClientRect();
      return { left: b.left, top: b.top, width: b.width, height: b.height, cw: c.width, ch: c.height }`);
  const clickAt = async (dx, dy) => {
    const el = await d.element('[data-test=stream-picture]');
    await d.wd('POST', '/actions', {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            { type: 'pointerMove', duration: 0, origin: { [ELEMENT]: el }, x: dx, y: dy },
            { type: 'pointerDown', button: 0 },
            { type: 'pause', duration: 50 },
            { type: 'pointerUp', button: 0 },
          ],
        },
      ],
    });
    await d.wd('DELETE', '/actions');
  };
  const eventually = async (what, fn, ms = 15000) => d.waitFor(what, fn, ms).catch(() => null);
  // Each turn resizes the control window and moves its buttons, so the next click waits until the picture stands
  // still the expected way up (portrait at 0 and 180 degrees): a click during the resize can land beside its button.
  const turn = async (rotation) => {
    await d.click('[data-test=cw-rotate]');
    let last = '';
    await d.waitFor(`the picture turned to ${rotation} degrees`, async () => {
      const r = await pictureCentre();
      const now = JSON.stringify(r);
      const still = now === last && r.height > r.width === (rotation % 180 === 0);
      last = now;
      return still || null;
    }, 15000);
  };

  try {
    await sim.call('POST', '/prewarm', { sizes: ['720x1280@60', '536x960@60', '360x640@60:h265'] });
    const box = await sim.call('POST', '/boxes', { slots: 4 });
    const mk = async (slot, knobs) => {
      const inst = await sim.call('POST', `/boxes/${box.ip}/instances`, { slot, knobs });
      const i = inst.serial.lastIndexOf(':');
      return { id: `${box.ip}-${slot}`, serial: inst.serial, host: inst.serial.slice(0, i), port: inst.serial.slice(i + 1) };
    };
    const a = await mk(1, {});
    const b = await mk(2, { screen: '540x960' });
    const c = await mk(3, { screen: '360x640', videoCodec: 'h265' });

    await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
    await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } });
    await d.waitFor('the first page', async () => ((await d.exec('return location.hash')) || '').startsWith('#/'));
    // Keep a handle on every socket the page opens, so that the test can cut one.
    await d.exec(`const W = window.WebSocket; window.__sockets = [];
      window.WebSocket = class extends W { constructor(...x) { super(...x); window.__sockets.push(this); } };`);
    const webCodecs = await d.run(`const avc = await VideoDecoder.isConfigSupported({ codec: 'avc1.64001F' }).then((r) => r.supported, String);
      const hevc = await VideoDecoder.isConfigSupported({ codec: 'hev1.1.6.L93.B0' }).then((r) => r.supported, String);
      const opus = typeof AudioDecoder === 'undefined' ? 'none' : await AudioDecoder.isConfigSupported({ codec: 'opus', sampleRate: 48000, numberOfChannels: 2 }).then((r) => r.supported, String);
      return { video: typeof VideoDecoder, avc, hevc, opus };`);
    console.log('web view WebCodecs:', JSON.stringify(webCodecs));

    // One instance live: a picture that moves, and the first frame's size in the trace.
    const opened = Date.now();
    await go(q(a));
    const live = await waitPainted('the first picture').catch((e) => String(e));
    check('the viewer paints the instance', live === true, live);
    console.log(`first painted frame after ${Date.now() - opened} ms`);
    // The spread of the picture's red values over a sample of its pixels: a blank canvas has none.
    const spread = () => d.exec(`const c = document.querySelector('[data-test=stream-picture]');
      const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; let lo = 255, hi = 0;
      for (let i = 0; i < px.length; i += 4 * 97) { lo = Math.min(lo, px[i]); hi = Math.max(hi, px[i]); } return hi - lo;`);
    // A loaded machine encodes and decodes slowly: wait for a lit picture, then for a different one.
    const lit = (await eventually('a lit picture', async () => {
      const now = await spread();
      return now > 40 ? now : null;
    }, 60000)) ?? (await spread());
    const one = await snapshot();
    const two = (await eventually('a changed picture', async () => {
      const now = await snapshot();
      return now !== one ? now : null;
    }, 60000)) ?? one;
    check('the canvas is not blank and changes over time', lit > 40 && one !== two, { lit, same: one === two });
    fs.writeFileSync(path.join(OUT, 'viewer-e2e-canvas.png'), Buffer.from(two.split(',')[1], 'base64'));
    const paints = () => trace().filter((l) => l.includes(a.serial) && l.includes('fe_paint'));
    check('the first-frame hook reports the display size 720x1280', paints().some((l) => l.includes('720x1280')), trace().slice(-20));
    for (const mark of ['fe_canvas_start', 'fe_ws_open', 'fe_frame', 'fe_meta']) {
      check(`the trace log has ${mark}`, trace().some((l) => l.includes(a.serial) && l.includes(mark)), null);
    }

    // A click reaches the screen server at the mapped device point, at rotations 0 and 90.
    for (const rotation of [0, 90]) {
      if (rotation === 90) await turn(90);
      const r = await pictureCentre();
      const [dx, dy] = [-40, 60];
      // The picture fills the rotated box; see the viewer's mapping.
      const expect =
        rotation === 0
          ? { x: Math.round(360 + (dx * 720) / r.width), y: Math.round(640 + (dy * 1280) / r.height) }
          : { x: Math.round(360 + (dy * 720) / r.height), y: Math.round(640 - (dx * 1280) / r.width) };
      const before = (await controls(a, 'inject_touch')).length;
      await clickAt(dx, dy);
      const touches = await eventually('the touch', async () => {
        const t = await controls(a, 'inject_touch');
        return t.length >= before + 2 ? t.slice(before) : null;
      });
      const down = touches && touches.find((t) => t.action === 0);
      check(
        `a click at rotation ${rotation} arrives as a touch near ${expect.x},${expect.y} on 720x1280`,
        !!down && Math.abs(down.x - expect.x) <= 3 && Math.abs(down.y - expect.y) <= 3 && down.screenWidth === 720 && down.screenHeight === 1280,
        { down, expect, r },
      );
    }
    for (const rotation of [180, 270, 0]) await turn(rotation); // back upright

    // Wheel and the navigation keys.
    await d.exec(`const c = document.querySelector('[data-test=stream-picture]'); const b = c.getBoundingClientRect();
      c.dispatchEvent(new WheelEvent('wheel', { deltaY: -120, clientX: b.left + b.width / 2, clientY: b.top + b.height / 2, bubbles: true, cancelable: true }));`);
    const scroll = await eventually('the scroll', async () => (await controls(a, 'inject_scroll')).at(-1) || null);
    check('a wheel up gives a vertical scroll', !!scroll && scroll.vscroll > 0 && scroll.hscroll === 0, scroll);
    for (const [button, keycode] of [
      ['cw-back', 4],
      ['cw-home', 3],
      ['cw-apps', 187],
    ]) {
      await d.click(`[data-test=${button}]`);
      const keys = await eventually(`key ${keycode}`, async () => {
        const k = (await controls(a, 'inject_keycode')).filter((e) => e.keycode === keycode);
        return k.length >= 2 ? k : null;
      });
      check(`${button} sends key ${keycode} down and up`, !!keys && keys[0].action === 0 && keys[1].action === 1, keys);
    }

    // The computer keyboard: the console's input method on the instance, typed text arrives exactly.
    await d.click('[data-test=tool-ime]');
    const ready = await eventually(
      'the keyboard',
      async () => ((await d.exec(`return document.querySelector('[data-test=ime-strip]')?.textContent || ''`)).includes('点云机输入框后') ? true : null),
      60000,
    );
    check('the computer keyboard gets ready on the instance', ready === true, await d.exec(`return document.body.innerText`));
    const area = await d.element('[data-test=ime-capture]');
    await d.wd('POST', `/element/${area}/value`, { text: '你好, world' });
    const typed = await eventually('the typed text', async () => {
      const t = (await sim.call('GET', `/instances/${a.id}/editor`)).text;
      return t === '你好, world' ? t : null;
    });
    check('typing "你好, world" arrives as that exact text', typed === '你好, world', await sim.call('GET', `/instances/${a.id}/editor`));
    await d.wd('POST', `/element/${area}/value`, { text: '\uE007' }); // Enter
    const enter = await eventually('the Enter key', async () => {
      const k = (await logs(a, 'typed')).filter((e) => e.keycode === 66);
      return k.length ? k : null;
    });
    check('Enter arrives as a key event', !!enter, await logs(a, 'typed'));
    await d.click('[data-test=tool-ime]');
    await eventually('the keyboard to close', async () => ((await d.exec(`return !document.querySelector('[data-test=ime-strip]')`)) ? true : null), 30000);

    // A cut relay connection and an instance that goes offline and comes back.
    const paintsBefore = paints().length;
    await d.exec(`window.__sockets.filter((s) => s.readyState === 1).forEach((s) => s.close());`);
    const again = await eventually('the picture after the cut', async () => (paints().length > paintsBefore && (await painted()) ? true : null), 30000);
    check('the viewer paints again after its relay connection was cut', again === true, trace().slice(-15));
    // Offline, then back (on a session of its own a booting instance reads as reconnecting, not "云机启动中",
    // which only the shared resident server's path reports).
    await sim.call('POST', `/instances/${a.id}/state`, { state: 'offline' });
    await sleep(3000);
    const paintsOffline = paints().length;
    await sim.call('POST', `/instances/${a.id}/state`, { state: 'device' });
    const back = await eventually('the instance back', async () => (paints().length > paintsOffline && (await painted()) ? true : null), 90000);
    check('the viewer paints again when the instance comes back', back === true, trace().filter((l) => l.includes(a.serial)).slice(-40));

    // Two control windows as a group: a tap in one reaches both instances, rescaled; leaving updates the other.
    const members = `${a.serial},${b.serial}`;
    await go('#/');
    await sleep(300);
    await go(q(a, `&group=${encodeURIComponent(members)}`));
    await waitPainted('the group window picture');
    await d.run(`const v = window.__VORNALE__; await v.window.createWindow(arguments[0], { url: arguments[1], title: 'b',
      visible: true, focus: false, x: 460, y: 0, width: 432, height: 840 });`,
      'cloud-control-' + b.host.replace(/[^A-Za-z0-9-]/g, '-') + '-' + b.port,
      '/' + q(b, `&group=${encodeURIComponent(members)}`));
    await eventually('the second window', async () =>
      trace().some((l) => l.includes(b.serial) && l.includes('fe_paint')) ? true : null, 60000);
    const countA = (await controls(a, 'inject_touch')).length;
    const countB = (await controls(b, 'inject_touch')).length;
    await clickAt(0, 0);
    const both = await eventually('the mirrored touch', async () => {
      const ta = (await controls(a, 'inject_touch')).slice(countA);
      const tb = (await controls(b, 'inject_touch')).slice(countB);
      return ta.length && tb.length ? { ta: ta[0], tb: tb[0] } : null;
    });
    check(
      'a tap in one window of the group reaches both instances, rescaled to each screen',
      !!both && both.ta.screenWidth === 720 && both.tb.screenWidth === 536 && Math.abs(both.tb.x - Math.round((both.ta.x * 536) / 720)) <= 2,
      both,
    );
    await d.click('[data-test=cw-group]');
    const applied = await eventually('the other window', async () =>
      trace().some((l) => l.includes('grp_apply') && l.includes('op=remove') && l.includes('n=1')) ? true : null);
    check('leaving the group in one window updates the other', applied === true, trace().filter((l) => l.includes('grp_')).slice(-10));

    // An instance whose encoder gives H.265: it paints where the web view decodes H.265, else the viewer says why.
    await go('#/');
    await sleep(300);
    await go(q(c));
    if (webCodecs.ok?.hevc === true) {
      const hevc = await waitPainted('the H.265 picture').catch((e) => String(e));
      const shot = hevc === true ? await snapshot() : '';
      // A busy machine decodes H.265 slowly: the next picture may be seconds away.
      const moved = hevc === true && (await eventually('the H.265 picture to move', async () => ((await snapshot()) !== shot ? true : null), 60000)) === true;
      check('an H.265 instance configures the decoder and paints a moving picture', hevc === true && moved, { hevc, moved });
      check('the H.265 first frame reports 360x640', trace().some((l) => l.includes(c.serial) && l.includes('fe_paint') && l.includes('360x640')),
        trace().filter((l) => l.includes(c.serial)).slice(-10));
    } else {
      const shown = await eventually('the decoder error', async () => {
        const t = await d.exec(`return document.querySelector('[data-test=stream-canvas]')?.innerText || ''`);
        return /解码错误|VideoDecoder 配置失败|喂帧失败/.test(t) ? t : null;
      }, 30000);
      check('without H.265 decoding the viewer shows the decoder error', !!shown, await d.exec(`return document.body.innerText`));
    }

    const fe = trace().filter((l) => / fe_/.test(l) || /\bfe\b/.test(l)).length;
    check('the viewers write their marks to the stream trace log', fe > 10, fe);
  } catch (e) {
    check('the run ends without an exception', false, e && e.stack ? e.stack : String(e));
  } finally {
    await d.stop().catch(() => {});
    driverProcess.kill();
    spawnSync(ADB, ['kill-server'], { env, timeout: 10000 });
    await stopSim(sim);
    fs.rmSync(home, { recursive: true, force: true });
  }
  tally.finish();
}

main();
