#!/usr/bin/env node
// 60 box upgrades from the dashboard of the real console (50 streams at once), each simulated box sending its
// upgrade frames a fixed time apart: the time from a frame leaving the box to its row of the upgrade task taking
// the frame's stage (p50/p99/max; goal p99 at most 100 ms), and the CPU the web process and the console used
// meanwhile. The web process's main thread is split into time running and time ready but waiting for a CPU: on
// a loaded machine the waiting, not the page's work, sets the latency. Run by hand under a virtual display:
//   dbus-run-session -- xvfb-run -a node bench/box_upgrades_latency.mjs [--console build/console/src/vornale-console]
//       [--boxes 60] [--steps 20] [--step-ms 150]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { lifecyclePage } from '../console/tests/shell/e2e/lifecycle_page.mjs';
import { freePort } from '../console/tests/shell/e2e/loopback.mjs';
import { endRun, privateHomeEnv, startSim } from '../console/tests/shell/e2e/run_support.mjs';
import { Driver, sleep } from '../console/tests/shell/e2e/webdriver_client.mjs';
import { cpuSeconds, descendants, mainThreadSched } from './process_cpu.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => (argv.includes(`--${name}`) ? argv[argv.indexOf(`--${name}`) + 1] : fallback);
const CONSOLE = path.resolve(opt('console', path.join(root, 'build/console/src/vornale-console')));
const BOXES = Number(opt('boxes', '60'));
const STEPS = Number(opt('steps', '20'));
const STEP_MS = Number(opt('step-ms', '150'));
const DRIVER = opt('driver', 'WebKitWebDriver');
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-upgrade-bench-'));
const sim = await startSim(path.join(root, 'sim/bin/sim.mjs'), 1200);
const member = await sim.call('POST', '/member', {});
const apiPort = await freePort();
const boxes = [];
for (let b = 0; b < BOXES; b += 1) {
  const box = await sim.call('POST', '/boxes', { apiPort, agent: false });
  await sim.call('POST', `/boxes/${box.ip}/android`, { op: 'knobs', upgradeSteps: STEPS, upgradeStepMs: STEP_MS, currentVersion: 100, latestVersion: 101 });
  boxes.push(box);
}
const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
const d = new Driver(await freePort(), 120000);
const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
const p = lifecyclePage(d, () => null);
const { js, page } = p;
const store = p.store('taskCenter');

try {
  await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
  await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } });
  await p.signIn('13800138000');
  await page(`await B.cloud().replaceHosts(arguments[0]);`, boxes.map((b, i) => ({ id: b.deviceId, name: `box-${i + 1}`, ip: b.ip, port: apiPort, deviceId: b.deviceId })));
  await js(`location.hash = '#/cloud/dashboard'`);
  await d.waitFor('the dashboard', async () => js(`return !!document.querySelector('[data-test=dash-select-all]') || null`), 30000);
  // Every box's versions known before the upgrade is asked for.
  await sleep(5000);
  // The row's stage as each patch sets it, stamped on the page's clock (the same wall clock as the boxes').
  await js(`const s = ${store}; const orig = s.patchRow; window.__rowMarks = [];
    window.__patchMs = 0; window.__patches = 0;
    s.patchRow = (id, key, patch) => { const t = performance.now(); const r = orig(id, key, patch); window.__patchMs += performance.now() - t; window.__patches += 1;
      if (patch && patch.stage) window.__rowMarks.push([key, patch.stage, Date.now()]); return r; };`);
  await js(`document.querySelector('[data-test=dash-select-all]').click()`);
  await js(`document.querySelector('[data-test=dash-upgrade]').click()`);
  await d.waitFor('the question', async () => js(`return [...document.querySelectorAll('.el-message-box')].some((m) => m.offsetParent) || null`), 15000);
  const webBefore = descendants(driverProcess.pid).filter((x) => /WebKitWebProc/.test(x.comm));
  // The same page without upgrades, for comparison: the dashboard's own polls and drawing.
  const idle0 = webBefore.reduce((n, x) => n + cpuSeconds(x.pid), 0);
  const idleSched0 = webBefore.map((x) => mainThreadSched(x.pid));
  await sleep(5000);
  const idleMainMs = webBefore.reduce((n, x, i) => n + mainThreadSched(x.pid).runMs - idleSched0[i].runMs, 0) / 5;
  const idleShare = (webBefore.reduce((n, x) => n + cpuSeconds(x.pid), 0) - idle0) / 5;
  const consoleProc = descendants(driverProcess.pid).find((x) => /vornale/.test(x.comm));
  const cpu0 = { web: webBefore.reduce((n, x) => n + cpuSeconds(x.pid), 0), console: consoleProc ? cpuSeconds(consoleProc.pid) : 0 };
  // The page's main thread: every time a 10 ms timer ran late by more than 50 ms, and by how much (a stall in the
  // page itself, as opposed to frames held up before they reach it).
  await js(`window.__stalls = []; let last = performance.now(); window.__stallTimer = setInterval(() => {
    const t = performance.now(); if (t - last > 60) window.__stalls.push([Date.now(), Math.round(t - last - 10)]); last = t; }, 10);`);
  const sched0 = webBefore.map((x) => mainThreadSched(x.pid));
  const t0 = Date.now();
  await js(`const m = [...document.querySelectorAll('.el-message-box')].find((x) => x.offsetParent); [...m.querySelectorAll('button')].find((x) => x.innerText.trim() === '开始升级').click()`);
  const task = await d.waitFor('the upgrade task to end', async () => {
    // Copied out only once it has ended: the poll stays cheap for the page meanwhile.
    const t = await js(`const s = ${store}; const t = s.tasks.find((x) => x.type === 'box-upgrade'); return t && t.endTime ? JSON.parse(JSON.stringify(t)) : null`);
    return t && t.endTime ? t : null;
  }, 20 * 60 * 1000);
  const wall = (Date.now() - t0) / 1000;
  const sched1 = webBefore.map((x) => mainThreadSched(x.pid));
  const cpu1 = { web: webBefore.reduce((n, x) => n + cpuSeconds(x.pid), 0), console: consoleProc ? cpuSeconds(consoleProc.pid) : 0 };

  const marks = await js('return window.__rowMarks');
  const seen = new Map(); // box id + message -> when its row took it
  for (const [key, stage, at] of marks) if (!seen.has(`${key}\n${stage}`)) seen.set(`${key}\n${stage}`, at);
  const lat = [];
  const byIndex = []; // frame index -> latencies: a backlog grows along the stream, a late delivery does not
  const worstBySecond = new Map(); // second since the start (by the frame's sending) -> its worst latency
  let missing = 0;
  let maxStreams = 0;
  const spans = [];
  for (const b of boxes) {
    const req = (await sim.call('GET', `/boxes/${b.ip}/requests`)).find((r) => r.path === '/server/upgrade');
    if (!req) continue;
    const frames = req.frames ?? [];
    if (frames.length) spans.push([frames[0].at, frames[frames.length - 1].at]);
    for (const [i, f] of frames.entries()) {
      const at = seen.get(`${b.deviceId}\n${f.message}`);
      if (at === undefined) missing += 1;
      else {
        lat.push(at - f.at);
        const sec = Math.floor((f.at - t0) / 1000);
        worstBySecond.set(sec, Math.max(worstBySecond.get(sec) ?? 0, at - f.at));
        (byIndex[i] ??= []).push(at - f.at);
      }
    }
  }
  for (const [s] of spans) maxStreams = Math.max(maxStreams, spans.filter(([a, e]) => a <= s && e >= s).length);
  lat.sort((a, b) => a - b);
  const rows = task.rows ?? [];
  console.log(`${BOXES} box upgrades, ${STEPS} frames ${STEP_MS} ms apart each: task ${task.status} in ${wall.toFixed(1)} s; rows ${rows.filter((r) => r.status === 'success').length} success of ${rows.length}`);
  console.log(`streams open at once (max): ${maxStreams}`);
  console.log(`frame to row: ${lat.length} frames (${missing} never shown), p50 ${pct(lat, 50)} ms, p99 ${pct(lat, 99)} ms, max ${lat[lat.length - 1]} ms`);
  const inPatch = await js('return [window.__patches, window.__patchMs]');
  console.log(`row patches: ${inPatch[0]}, ${inPatch[1].toFixed(0)} ms spent in them (store, watchers, aggregation)`);
  console.log(`worst frame to row by second since the start: ${[...worstBySecond].sort((a, b) => a[0] - b[0]).map(([sec, ms]) => `${sec}s:${ms}`).join(' ')}`);
  const stalls = await js('clearInterval(window.__stallTimer); return window.__stalls');
  const stallMs = stalls.map(([, ms]) => ms).sort((a, b) => b - a);
  console.log(`page main-thread stalls over 50 ms: ${stalls.length}, ${stallMs.reduce((n, x) => n + x, 0)} ms in all, longest ${stallMs.slice(0, 5).join(' ')} ms`);
  console.log(`stalls by second since the start: ${[...stalls.reduce((m, [at, ms]) => m.set(Math.floor((at - t0) / 1000), (m.get(Math.floor((at - t0) / 1000)) ?? 0) + ms), new Map())].map(([sec, ms]) => `${sec}s:${ms}`).join(' ')}`);
  const median = (l) => [...l].sort((a, b) => a - b)[Math.floor(l.length / 2)];
  console.log(`median by frame index: ${byIndex.map((l) => median(l)).join(' ')} ms`);
  console.log(`web process CPU: ${(cpu1.web - cpu0.web).toFixed(2)} s over ${wall.toFixed(1)} s (${((100 * (cpu1.web - cpu0.web)) / wall).toFixed(1)} % of one core; ${webBefore.length} process(es))`);
  const schedOf = (k) => sched1.reduce((n, x, i) => n + x[k] - sched0[i][k], 0);
  console.log(`web process main thread: ${schedOf('runMs').toFixed(0)} ms running, ${schedOf('waitMs').toFixed(0)} ms ready but waiting for a CPU; with the question open and no upgrade running ${idleMainMs.toFixed(0)} ms running per second`);
  console.log(`main-thread time per frame beyond the idle page's: ${((schedOf('runMs') - idleMainMs * wall) / lat.length).toFixed(2)} ms`);
  console.log(`web process CPU with the question open and no upgrade running: ${(100 * idleShare).toFixed(1)} % of one core`);
  console.log(`console CPU: ${(cpu1.console - cpu0.console).toFixed(2)} s (${((100 * (cpu1.console - cpu0.console)) / wall).toFixed(1)} % of one core)`);
  console.log(`load average: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
} finally {
  await endRun({ d, driverProcess, sim, home });
}
