#!/usr/bin/env node
// Typing into a control window of a simulated instance through the computer keyboard, run by hand under a virtual
// display (as root, with Debian's adb):
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node bench/ime_typing.mjs
//       [--console build/console/src/vornale-console] [--chars 30] [--rate 10] [--rounds 3]
// Each round types `chars` characters, one key every 1/rate s, into the window's text capture (WebDriver's
// send-keys, one character per call), and reports the time from the last keystroke to the last character in the
// instance's text field, and how many `ime_send_text_many` calls the page made for them (goal: under 1 s).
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
  const box = await sim.call('POST', '/boxes', { slots: 2 });
  const made = await sim.call('POST', `/boxes/${box.ip}/instances`, { slot: 1 });
  const inst = { id: `${box.ip}-1`, host: made.serial.slice(0, made.serial.lastIndexOf(':')), port: made.serial.slice(made.serial.lastIndexOf(':') + 1) };

  await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
  await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } });
  await d.waitFor('the first page', async () => ((await d.exec('return location.hash')) || '').startsWith('#/'));
  await d.exec('location.hash = arguments[0]', `#/cloud-control/stream?name=${inst.id}&label=${inst.id}&hostIp=${inst.host}&adbPort=${inst.port}`);
  await d.waitFor(
    'the picture',
    async () => d.exec(`const c = document.querySelector('[data-test=stream-picture]'); return (!!c && c.width > 8 && !document.querySelector('[data-test=stream-loading]')) || null`),
    90000,
  );
  // Every keyboard command the page makes, by name.
  await d.exec(`const core = window.__VORNALE__.core; const invoke = core.invoke.bind(core); window.__imeCalls = [];
    core.invoke = (cmd, a) => { if (String(cmd).startsWith('ime_')) window.__imeCalls.push(cmd); return invoke(cmd, a); };`);
  await d.click('[data-test=tool-ime]');
  await d.waitFor(
    'the keyboard',
    async () => ((await d.exec(`return document.querySelector('[data-test=ime-strip]')?.textContent || ''`)).includes('点云机输入框后') || null),
    90000,
  );
  const area = await d.element('[data-test=ime-capture]');
  const alphabet = 'abcdefghijklmnopqrstuvwxyz0123456789';
  const results = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    const text = Array.from({ length: CHARS }, (_, i) => alphabet[(i + round) % alphabet.length]).join('');
    const before = await editor(inst);
    await d.exec('window.__imeCalls.length = 0');
    const start = Date.now();
    let lastKey = 0;
    for (const [i, ch] of [...text].entries()) {
      const due = start + (i * 1000) / RATE;
      if (due > Date.now()) await sleep(due - Date.now());
      lastKey = Date.now();
      await d.wd('POST', `/element/${area}/value`, { text: ch });
    }
    const typedAt = Date.now();
    let arrived = null;
    while (Date.now() - lastKey < 30000) {
      if ((await editor(inst)) === before + text) {
        arrived = Date.now();
        break;
      }
      await sleep(20);
    }
    const sends = (await d.exec('return window.__imeCalls')).filter((c) => c === 'ime_send_text_many').length;
    results.push({ lastKeyToArrivalMs: arrived === null ? null : arrived - lastKey, sends, keysTookMs: typedAt - start });
    console.log(
      `round ${round + 1}: ${CHARS} characters at ${RATE}/s in ${typedAt - start} ms; last keystroke to last character on the instance: ` +
        `${arrived === null ? 'not arrived in 30 s' : `${arrived - lastKey} ms`}; ${sends} sends`,
    );
    await sleep(1000);
  }
  const arrivals = results.map((r) => r.lastKeyToArrivalMs).filter((x) => x !== null).sort((a, b) => a - b);
  console.log(
    `median last keystroke to arrival: ${arrivals.length ? arrivals[Math.floor(arrivals.length / 2)] : '-'} ms (goal < 1000); ` +
      `sends per round: ${results.map((r) => r.sends).join(', ')}`,
  );
  await d.click('[data-test=tool-ime]').catch(() => undefined);
  await sleep(2000);
} finally {
  await d.stop().catch(() => undefined);
  driver.kill();
  spawnSync(ADB, ['kill-server'], { env, timeout: 10000 });
  await stopSim(sim);
  await removeHome(home);
}
