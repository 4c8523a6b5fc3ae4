#!/usr/bin/env node
// Sixteen live viewers on one page of the console's web view, run by hand under a virtual display (as root, with
// Debian's adb):
//   dbus-run-session -- xvfb-run -a node bench/viewer_wall.mjs [--console build/console/src/vornale-console]
//                                                              [--instances 16] [--seconds 20]
// The simulator streams 360x640 at 30 fps to each viewer. Reports the time from the page opening its viewers to
// the first painted frame of one viewer alone and of all of them together, then each viewer's frames decoded
// and painted per second (a decoded frame superseded before it could be painted is skipped) and dropped-frame
// count over the measuring window. The console runs with a fresh home, so the web view builds its GStreamer
// registry on the first decoder probe (seconds, once per user); GST_REGISTRY=<file> in the environment keeps one
// between runs, as a user's machine does.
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
const traceDir = path.join(home, 'trace');
const env = privateHomeEnv(home, {
  ADB,
  VORNALE_STREAM_TRACE_DIR: traceDir,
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

// Where the one viewer's time went: the stream trace log's steps of that device (page marks and the session's
// own), in milliseconds from the wall's opening.
function printTimeline(device, opened) {
  let text = '';
  try {
    text = fs.readFileSync(path.join(traceDir, 'stream-trace.log'), 'utf8');
  } catch {
    return;
  }
  const serial = `${device.hostIp}:${device.adbPort}`;
  const field = (line, name) => (line.match(new RegExp(`(?:^| )${name}=(\\S+)`)) || [])[1];
  console.log('  trace of that viewer (ms from opening):');
  for (const line of text.split('\n')) {
    if (!line.includes(serial)) continue;
    const ts = Number(field(line, 'ts'));
    if (!(ts >= opened)) continue;
    const what = [field(line, 'lane'), field(line, 'ev'), field(line, 'ph')].filter(Boolean).join(' ');
    console.log(`    ${String(ts - opened).padStart(6)}  ${what}`);
  }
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
  const opened = Date.now();
  const one = await wall(devices.slice(0, 1), 30000);
  console.log(`one viewer: first painted frame after ${one[0].firstPaintMs ?? 'never'} ms (goal <= 1000)`);
  printTimeline(devices[0], opened);
  await d.run('await window.__vornaleWall.unmount();');
  await sleep(1000);

  // All of them; the first device's session may still be up, so its viewer joins it as a page reopening would.
  const all = await wall(devices, 60000);
  const paints = all.map((s) => s.firstPaintMs);
  const lastPaint = paints.includes(null) ? null : Math.max(...paints);
  console.log(`${N} viewers: all painted after ${lastPaint ?? 'never'} ms (goal <= 3000); median first paint ${pick(paints.filter((p) => p !== null), 0.5)} ms`);

  const before = await d.exec('return window.__vornaleWallStats()');
  // How late the page's own thread runs a 50 ms timer, and how often it paints, over the same window.
  await d.exec(`const p = (window.__wallLag = { late: 0, worst: 0, ticks: 0, frames: 0, on: true });
    let last = performance.now();
    p.timer = setInterval(() => { const now = performance.now(); const late = Math.max(0, now - last - 50); p.late += late; p.worst = Math.max(p.worst, late); p.ticks += 1; last = now; }, 50);
    const f = () => { if (!p.on) return; p.frames += 1; requestAnimationFrame(f); };
    requestAnimationFrame(f);`);
  const t0 = Date.now();
  await sleep(SECONDS * 1000);
  const after = await d.exec('return window.__vornaleWallStats()');
  const lag = await d.exec('const p = window.__wallLag; p.on = false; clearInterval(p.timer); return p;');
  const secs = (Date.now() - t0) / 1000;
  const rates = [];
  const paintRates = [];
  console.log(`over ${secs.toFixed(1)} s (source 30 fps):`);
  for (const [i, s] of after.entries()) {
    const fps = (s.decoded - before[i].decoded) / secs;
    const painted = ((s.painted ?? s.decoded) - (before[i].painted ?? before[i].decoded)) / secs;
    rates.push(fps);
    paintRates.push(painted);
    console.log(`  ${s.device.padEnd(22)} ${fps.toFixed(1).padStart(5)} frames/s decoded, ${painted.toFixed(1).padStart(5)} painted, ${s.dropped - before[i].dropped} dropped (${s.dropped} since open), first paint ${s.firstPaintMs ?? 'never'} ms, ${s.paintPath ?? '-'}`);
  }
  const summary = (list) => `min ${Math.min(...list).toFixed(1)}, median ${pick(list, 0.5).toFixed(1)}, total ${list.reduce((a, b) => a + b, 0).toFixed(0)}`;
  console.log(`decoded frames/s: ${summary(rates)}`);
  console.log(`painted frames/s: ${summary(paintRates)}`);
  console.log(`page thread: 50 ms timer late by ${(lag.late / Math.max(1, lag.ticks)).toFixed(1)} ms on average (worst ${lag.worst.toFixed(0)} ms), ${(lag.frames / secs).toFixed(1)} animation frames/s`);
} finally {
  await d.stop().catch(() => {});
  driver.kill('SIGTERM');
  spawnSync(ADB, ['kill-server'], { env, timeout: 10000 });
  await stopSim(sim);
  fs.rmSync(home, { recursive: true, force: true });
}
