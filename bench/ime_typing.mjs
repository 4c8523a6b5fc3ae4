#!/usr/bin/env node
// Typing into a control window of a simulated instance through the computer keyboard, run by hand under a virtual
// display (as root, with Debian's adb):
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node bench/ime_typing.mjs
//       [--console build/console/src/vornale-console] [--chars 30] [--rate 10] [--rounds 3] [--hold-ms 2000]
// Each round types `chars` characters, one every 1/rate s, into the window's text capture, and reports the time from
// the last keystroke to the last character in the instance's text field (goal: under 1 s) and how many texts the
// instance's input method received for them (one per send).
// Then, as many rounds again, → is held for `hold-ms` with real X key events (xdotool; X repeats a held key every
// 40 ms after 660 ms) and let go; each reports the presses that reached the instance, those that arrived after the
// release, and the time from the release to the key-up's arrival (goals: no press after the release; the key-up
// within one send's time, a lone character's time above).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from '../console/tests/shell/e2e/loopback.mjs';
import { privateHomeEnv, removeHome, startSim, stopSim } from '../console/tests/shell/e2e/run_support.mjs';
import { Driver, sleep } from '../console/tests/shell/e2e/webdriver_client.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => (argv.includes(`--${name}`) ? argv[argv.indexOf(`--${name}`) + 1] : fallback);
const CONSOLE = path.resolve(opt('console', path.join(root, 'build/console/src/vornale-console')));
const CHARS = Number(opt('chars', '30'));
const RATE = Number(opt('rate', '10'));
const ROUNDS = Number(opt('rounds', '3'));
const HOLD_MS = Number(opt('hold-ms', '2000'));
const ADB = '/usr/bin/adb';

if (process.getuid?.() !== 0 || !fs.existsSync(ADB)) {
  console.log('skip: the simulator needs root and Debian adb');
  process.exit(0);
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ime-typing-bench-'));
const sim = await startSim(path.join(root, 'sim/bin/sim.mjs'), 900);
const env = privateHomeEnv(home, {
  ADB,
  ANDROID_ADB_SERVER_PORT: String(await freePort()),
  SCRCPY_SERVER_JAR: path.join(root, 'console/resources/scrcpy-v4.1/scrcpy-server'),
  VORNALE_IME_APK: path.join(root, 'console/resources/adb-ime/vornale-ime.apk'),
});
const d = new Driver(await freePort(), 60000);
const driver = spawn('WebKitWebDriver', [`--port=${d.port}`], { env, stdio: 'ignore' });
const editor = async (inst) => (await sim.call('GET', `/instances/${inst.id}/editor`)).text;

try {
  // The instance's clip is made before the clock matters: on a busy machine making it outlasts the picture's wait.
  await sim.call('POST', '/prewarm', { sizes: ['720x1280@60'] });
  const box = await sim.call('POST', '/boxes', { slots: 2 });
  const made = await sim.call('POST', `/boxes/${box.ip}/instances`, { slot: 1 });
  const inst = { id: `${box.ip}-1`, host: made.serial.slice(0, made.serial.lastIndexOf(':')), port: made.serial.slice(made.serial.lastIndexOf(':') + 1) };

  await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
  await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } });
  await d.waitFor('the first page', async () => ((await d.exec('return location.hash')) || '').startsWith('#/'));
  // The start-up's own first navigation (to the sign-in page) may land after this one: go again until it holds.
  const controlPage = `#/cloud-control/stream?name=${inst.id}&label=${inst.id}&hostIp=${inst.host}&adbPort=${inst.port}`;
  await d.waitFor('the control window page', async () => {
    if (await d.exec(`return !!document.querySelector('[data-test=stream-canvas]')`)) return true;
    if ((await d.exec('return location.hash')) !== controlPage) await d.exec('location.hash = arguments[0]', controlPage);
    await sleep(500);
    return null;
  }, 30000);
  await d.waitFor(
    'the picture',
    async () => d.exec(`const c = document.querySelector('[data-test=stream-picture]'); return (!!c && c.width > 8 && !document.querySelector('[data-test=stream-loading]')) || null`),
    90000,
  );
  await d.click('[data-test=tool-ime]');
  await d.waitFor(
    'the keyboard',
    async () => ((await d.exec(`return document.querySelector('[data-test=ime-strip]')?.textContent || ''`)).includes('点云机输入框后') || null),
    90000,
  );
  const texts = async () => (await sim.call('GET', `/instances/${inst.id}/logs?kind=typed`)).filter((e) => typeof e.text === 'string').length;
  const alphabet = 'abcdefghijklmnopqrstuvwxyz0123456789';
  const results = [];
  // One round: `text` typed at `rate`; the last keystroke's time to its arrival, and the sends it took.
  async function typeRound(text, rate) {
    const before = await editor(inst);
    const textsBefore = await texts();
    // The keystrokes are the input method's output in the text capture, made by the page on its own clock: driving
    // each through WebDriver costs more than 100 ms a call on a busy machine, which would set the pace instead.
    const typed = await d.run(
      `const [text, rate] = arguments; const area = document.querySelector('[data-test=ime-capture]');
      const start = performance.now();
      return await new Promise((resolve) => {
        let i = 0;
        const step = () => {
          area.value += text[i];
          area.dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: text[i], bubbles: true }));
          i += 1;
          if (i < text.length) setTimeout(step, Math.max(0, start + (i * 1000) / rate - performance.now()));
          else resolve({ lastKey: Date.now(), tookMs: Math.round(performance.now() - start) });
        };
        step();
      });`,
      text,
      rate,
    );
    if (typed.err !== undefined) throw new Error(typed.err);
    const { lastKey, tookMs } = typed.ok;
    let arrived = null;
    while (Date.now() - lastKey < 30000) {
      if ((await editor(inst)) === before + text) {
        arrived = Date.now();
        break;
      }
      await sleep(20);
    }
    const sends = (await texts()) - textsBefore;
    await sleep(1000);
    return { lastKeyToArrivalMs: arrived === null ? null : arrived - lastKey, sends, tookMs };
  }
  const ms = (r) => (r.lastKeyToArrivalMs === null ? 'not arrived in 30 s' : `${r.lastKeyToArrivalMs} ms`);
  // What one send costs on this machine, for scale: a lone character.
  const lone = [];
  for (const ch of 'xyz') lone.push(await typeRound(ch, RATE));
  console.log(`a lone character, keystroke to arrival: ${lone.map(ms).join(', ')}`);
  for (let round = 0; round < ROUNDS; round += 1) {
    const r = await typeRound(Array.from({ length: CHARS }, (_, i) => alphabet[(i + round) % alphabet.length]).join(''), RATE);
    results.push(r);
    console.log(`round ${round + 1}: ${CHARS} characters at ${RATE}/s in ${r.tookMs} ms; last keystroke to last character on the instance: ${ms(r)}; ${r.sends} sends`);
  }
  const arrivals = results.map((r) => r.lastKeyToArrivalMs).filter((x) => x !== null).sort((a, b) => a - b);
  console.log(
    `median last keystroke to arrival: ${arrivals.length ? arrivals[Math.floor(arrivals.length / 2)] : '-'} ms (goal < 1000); ` +
      `sends per round: ${results.map((r) => r.sends).join(', ')}`,
  );

  // A held key, pressed on the X keyboard of the console's window with the focus in the text capture.
  const xdo = (...a) => spawnSync('xdotool', a, { env, encoding: 'utf8' });
  const title = await d.run(`return await window.__VORNALE__.window.getCurrentWindow().title();`);
  const xwin = xdo('search', '--name', `^${String(title.ok).replace(/[.*+?^$()|[\]{}\\]/g, '\\$&')}$`).stdout.trim().split('\n')[0];
  const keys = async () => (await sim.call('GET', `/instances/${inst.id}/logs?kind=typed`)).filter((e) => e.keycode === 22);
  for (let round = 0; round < ROUNDS; round += 1) {
    xdo('windowfocus', '--sync', xwin);
    await d.exec(`document.querySelector('[data-test=ime-capture]').focus()`);
    const from = (await keys()).length;
    xdo('keydown', 'Right');
    await sleep(HOLD_MS);
    const released = Date.now();
    xdo('keyup', 'Right');
    let up = null;
    let got = [];
    while (Date.now() - released < 30000 && !up) {
      got = (await keys()).slice(from);
      up = got.find((e) => e.action === 1) ?? null;
      if (!up) await sleep(20);
    }
    await sleep(1000);
    got = (await keys()).slice(from);
    const downs = got.filter((e) => e.action === 0);
    const late = downs.filter((e) => e.t > released).length;
    const lag = up ? `${up.t - released} ms` : 'not arrived in 30 s';
    console.log(`hold ${round + 1}: → held ${HOLD_MS} ms: ${downs.length} presses on the instance, ${late} after the release; release to key-up: ${lag}`);
  }
  await d.click('[data-test=tool-ime]').catch(() => undefined);
  await sleep(2000);
} finally {
  await d.stop().catch(() => undefined);
  driver.kill();
  spawnSync(ADB, ['kill-server'], { env, timeout: 10000 });
  await stopSim(sim);
  await removeHome(home);
}
