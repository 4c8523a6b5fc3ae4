#!/usr/bin/env node
// Sixteen live viewers on one page of the console's web view, run by hand under a virtual display (as root, with
// Debian's adb):
//   dbus-run-session -- xvfb-run -a node bench/viewer_wall.mjs [--console build/console/src/vornale-console]
//                                                              [--instances 16] [--seconds 20]
// The simulator streams 360x640 at 30 fps to each viewer. Reports the time from the page opening its viewers to
// the first painted frame of one viewer alone and of all of them together, then each viewer's frames decoded
// per second and dropped-frame count over the measuring window.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from '../console/tests/shell/e2e/loopback.mjs';
import { privateHomeEnv, startSim, stopSim } from '../console/tests/shell/e2e/run_support.mjs';
import { Driver, sleep } from '../console/tests/shell/e2e/webdriver_client.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => (argv.includes(`--${name}`) ? argv[argv.indexOf(`--${name}`) + 1] : fallback);
const CONSOLE = path.resolve(opt('console', path.join(root, 'build/console/src/vornale-console')));
const N = Number(opt('instances', '16'));
const SECONDS = Number(opt('seconds', '20'));
const ADB = '/usr/bin/adb';
// The console asks for this: the simulator's 720x1280 screen limited to 640 on its longer side, 30 fps.
const PARAMS = { maxSize: 640, maxFps: 30, bitRate: 2000000 };

if (process.getuid?.() !== 0 || !fs.existsSync(ADB)) {
  console.log('skip: the simulator needs root and Debian adb');
  process.exit(0);
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'viewer-wall-bench-'));
const sim = await startSim(path.join(root, 'sim/bin/sim.mjs'), 900);
const env = privateHomeEnv(home, {
  ADB,
  ANDROID_ADB_SERVER_PORT: String(await freePort()),
  SCRCPY_SERVER_JAR: path.join(root, 'console/resources/scrcpy-v4.1/scrcpy-server'),
});
const d = new Driver(await freePort(), 60000);
const driver = spawn('WebKitWebDriver', [`--port=${d.port}`], { env, stdio: 'ignore' });

// Mounts the wall for these devices and waits until every viewer painted (or the wait ends); returns the stats.
async function wall(devices, waitMs) {
  await d.run(`await window.__vornaleWall.mount(arguments[0], { params: arguments[1] });`, devices, PARAMS);
  const deadline = Date.now() + waitMs;
  let stats = [];
  while (Date.now() < deadline) {
    stats = await d.exec('return window.__vornaleWallStats()');
    if (stats.every((s) => s.firstPaintMs !== null)) break;
    await sleep(100);
  }
  return stats;
}

const pick = (list, q) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(q * list.length))];

try {
  await sim.call('POST', '/prewarm', { sizes: ['360x640@30'] });
  const box = await sim.call('POST', '/boxes', { slots: Math.max(12, N) });
  const devices = [];
  for (let slot = 1; slot <= N; slot += 1) {
    const inst = await sim.call('POST', `/boxes/${box.ip}/instances`, { slot });
    const i = inst.serial.lastIndexOf(':');
    devices.push({ hostIp: inst.serial.slice(0, i), adbPort: inst.serial.slice(i + 1) });
  }
  await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
  await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } });
  await d.waitFor('the first page', async () => ((await d.exec('return location.hash')) || '').startsWith('#/'));

  // One viewer alone, on a device no session has touched yet.
  const one = await wall(devices.slice(0, 1), 30000);
  console.log(`one viewer: first painted frame after ${one[0].firstPaintMs ?? 'never'} ms (goal <= 1000)`);
  await d.run('await window.__vornaleWall.unmount();');
  await sleep(1000);

  // All of them; the first device's session may still be up, so its viewer joins it as a page reopening would.
  const all = await wall(devices, 60000);
  const paints = all.map((s) => s.firstPaintMs);
  const lastPaint = paints.includes(null) ? null : Math.max(...paints);
  console.log(`${N} viewers: all painted after ${lastPaint ?? 'never'} ms (goal <= 3000); median first paint ${pick(paints.filter((p) => p !== null), 0.5)} ms`);

  const before = await d.exec('return window.__vornaleWallStats()');
  const t0 = Date.now();
  await sleep(SECONDS * 1000);
  const after = await d.exec('return window.__vornaleWallStats()');
  const secs = (Date.now() - t0) / 1000;
  const rates = [];
  console.log(`over ${secs.toFixed(1)} s (source 30 fps):`);
  for (const [i, s] of after.entries()) {
    const fps = (s.decoded - before[i].decoded) / secs;
    rates.push(fps);
    console.log(`  ${s.device.padEnd(22)} ${fps.toFixed(1).padStart(5)} frames/s decoded, ${s.dropped - before[i].dropped} dropped (${s.dropped} since open), first paint ${s.firstPaintMs ?? 'never'} ms`);
  }
  console.log(`decoded frames/s: min ${Math.min(...rates).toFixed(1)}, median ${pick(rates, 0.5).toFixed(1)}, total ${rates.reduce((a, b) => a + b, 0).toFixed(0)}`);
} finally {
  await d.stop().catch(() => {});
  driver.kill('SIGTERM');
  spawnSync(ADB, ['kill-server'], { env, timeout: 10000 });
  await stopSim(sim);
  fs.rmSync(home, { recursive: true, force: true });
}
