#!/usr/bin/env node
// The page's follow-up of a console gesture loop with 200 agent-only devices on 10 simulated boxes, in the real
// console; run by hand under a virtual display:
//   dbus-run-session -- xvfb-run -a node bench/gesture_host_sync.mjs [--console build/console/src/vornale-console]
//       [--syncs 30]
// The page starts the run (variation on, 3 s rounds, 9999 rounds, concurrency 10, so every device is given 300
// rounds ahead) and then syncs once a second as it does while the loop dialog is open. Three kinds of sync are
// measured: steady (no device needs rounds), 10 devices topped up, all 200 topped up (devices started together
// with variation off run dry together). A top-up is forced by showing the page a status in which those devices
// have 30 rounds left; the console then really receives the rounds.
// Main-thread time of one sync: its wall time minus the time spent waiting for the console's replies, plus the
// time to parse the status reply as the bridge does. Prints p50/p99/max per kind, the status reply's bytes, and
// the start call's plan bytes and time.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from '../console/tests/shell/e2e/loopback.mjs';
import { endRun, openSignedIn, privateHomeEnv, startSim } from '../console/tests/shell/e2e/run_support.mjs';
import { Driver, sleep } from '../console/tests/shell/e2e/webdriver_client.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => (argv.includes(`--${name}`) ? argv[argv.indexOf(`--${name}`) + 1] : fallback);
const CONSOLE = path.resolve(opt('console', path.join(root, 'build/console/src/vornale-console')));
const SYNCS = Number(opt('syncs', '30'));
const BOXES = 10;
const PER_BOX = 20;

const macro = {
  id: 'macro_bench',
  name: 'bench-swipe',
  source: 'macro',
  gestures: [
    { kind: 'swipe', points: [{ nx: 0.5, ny: 0.8, t: 0 }, { nx: 0.5, ny: 0.22, t: 420 }], durationMs: 420, deviation: 0 },
    { kind: 'tap', points: [{ nx: 0.25, ny: 0.5, t: 0 }], durationMs: 60, deviation: 0 },
  ],
  gapsMs: [[1000, 1000]],
  recordedFrom: { deviceKey: 'bench:1', videoW: 720, videoH: 1280 },
};
const options = { human: true, intervalMs: [3000, 3000], maxRounds: 9999, longPause: false, wakeScreen: true, openApp: '' };

const pct = (v, p) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : 0;
};

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'gesture-host-sync-bench-'));
const sim = await startSim(path.join(root, 'sim/bin/sim.mjs'), 900);
const member = await sim.call('POST', '/member', {});
const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
const d = new Driver(await freePort(), 120000);
const driverProcess = spawn(opt('driver', 'WebKitWebDriver'), [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
const page = async (body, ...a) => {
  const r = await d.run(`const G = await window.__vornaleGestures(); ${body}`, ...a);
  if (r.err !== undefined) throw new Error(r.err);
  return r.ok;
};

try {
  const devices = [];
  for (let b = 0; b < BOXES; b += 1) {
    const box = await sim.call('POST', '/boxes', { apiPort: await freePort() });
    for (let i = 1; i <= PER_BOX; i += 1) {
      const name = `d${b}_${i}`;
      await sim.call('POST', `/boxes/${box.ip}/agent/devices`, { name, screen: '720x1280' });
      devices.push({ hostIp: box.ip, machine: name, label: name });
    }
  }
  await openSignedIn(d, CONSOLE);

  // The main thread's busy time while `fn` runs: a message ping-pong runs whenever the thread is free, so every
  // gap between two pings longer than 3 ms is time some task held the thread (the page's clock ticks in whole
  // milliseconds, so shorter gaps are left out; the idle window shows what remains of the background).
  await d.exec(`window.__busyDuring = async (fn) => {
    const ch = new MessageChannel();
    let last = performance.now();
    let busy = 0;
    let running = true;
    ch.port1.onmessage = () => {
      const t = performance.now();
      if (t - last > 3) busy += t - last;
      last = t;
      if (running) ch.port2.postMessage(0);
    };
    ch.port2.postMessage(0);
    const t0 = performance.now();
    const value = await fn();
    const wall = performance.now() - t0;
    running = false;
    await new Promise((r) => setTimeout(r, 5));
    ch.port1.close();
    return { busy, wall, value };
  };`);

  const started = await page(
    `const r = await window.__busyDuring(() => G.host.start({ devices: arguments[0], macro: arguments[1], options: arguments[2], concurrency: 10, staggerMaxMs: 1 }));
     return { busy: r.busy, wall: r.wall };`,
    devices,
    macro,
    options,
  );
  console.log(`start of ${devices.length} devices (300 rounds each): ${started.wall.toFixed(0)} ms, main thread busy ${started.busy.toFixed(0)} ms`);
  await sleep(3000);

  // The page's own poll keeps running; a measured sync that met one in flight did nothing and is left out.
  for (const [kind, wait] of [
    ['idle 150 ms', true],
    ['sync', false],
  ]) {
    const busy = [];
    const walls = [];
    let bytes = 0;
    for (let i = 0; i < SYNCS; i += 1) {
      const r = await page(
        `if (arguments[0]) return await window.__busyDuring(() => new Promise((r) => setTimeout(r, 150)));
         const before = G.host.state.rows.map((x) => x.nextInMs).join();
         const r = await window.__busyDuring(async () => { await G.host.sync(); });
         const status = await window.__VORNALE__.core.invoke('gesture_run_status', { runId: G.host.state.runId });
         const one = status[0].devices[0];
         const parts = Object.fromEntries(Object.entries(one).map(([k, v]) => [k, JSON.stringify(v).length]));
         return { ...r, parts, bytes: new TextEncoder().encode(JSON.stringify(status)).length, moved: before !== G.host.state.rows.map((x) => x.nextInMs).join() };`,
        wait,
      );
      if (wait || r.moved) {
        busy.push(r.busy);
        walls.push(r.wall);
        bytes = Math.max(bytes, r.bytes ?? 0);
        if (r.parts && i === 0) console.log('one device in the status reply, bytes per field:', JSON.stringify(r.parts));
      }
      await sleep(1000);
    }
    console.log(
      `${kind.padEnd(16)} main thread busy ms: p50 ${pct(busy, 0.5).toFixed(2)}  p99 ${pct(busy, 0.99).toFixed(2)}  max ${Math.max(...busy).toFixed(2)}` +
        `  (wall p50 ${pct(walls, 0.5).toFixed(1)} ms; ${busy.length} samples${bytes ? `; status reply ${bytes} bytes` : ''})`,
    );
  }
  await page(`await G.host.stop();`);
} catch (e) {
  console.error(e);
  process.exitCode = 1;
} finally {
  await endRun({ d, driverProcess, sim, home });
}
