#!/usr/bin/env node
// The devices page over 200 instances in the console's web view, run by hand under a virtual display:
//   dbus-run-session -- xvfb-run -a node bench/devices_wall.mjs [--console build/console/src/vornale-console]
//                                                               [--boxes 10] [--per-box 20] [--runs 5] [--minutes 5]
//                                                               [--starts 5]
// Record-only simulated instances, each with an instance API serving screenshots; every one in scope, screenshot
// previews on, the list polled every 2 s. Reports:
// - opening with the console's own start (`--starts`, 0 skips it): the devices page is the interface's home, so
//   each run starts the console anew (sign-in, boxes and scope kept in its private home) and times from the web
//   view beginning to load the interface to the first card painted and to the last card's pick painted; a run
//   that found the cards already there counts from when it could first look and is marked so;
// - opening: the console already running and another page shown (the dashboard), the tab bar's refresh drops the
//   devices page kept in its tab; then each run opens #/cloud/devices and times from the address change to the
//   first card painted, and to all cards present with a click that toggles the last card's pick painted (median
//   and p90 of the runs; goals <= 1 s and <= 3 s);
// - the p95 gap between animation frames over the polling window (goal <= 50 ms);
// - with "--previews off", the polling windows run with "画面" unticked;
// - from the simulator's logs: GET /android per box per minute (goal 30), screenshots per tile per minute (goal
//   <= 30), /info probes per box per minute, and the console's and the web process's CPU, first with the devices
//   page shown, then again with the dashboard shown (the devices page hidden in its tab);
// - the web process's resident memory over the same two windows once more, in a console started anew outside
//   WebDriver, one minute into the first and at the end of the second (goal <= 1 GB, growth <= 10 %).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from '../console/tests/shell/e2e/loopback.mjs';
import { endRun, openSignedIn, privateHomeEnv, startSim } from '../console/tests/shell/e2e/run_support.mjs';
import { Driver, sleep } from '../console/tests/shell/e2e/webdriver_client.mjs';
import { descendants } from './process_cpu.mjs';
import { inspectPage } from './inspected_page.mjs';

// The memory windows reach the page through the web view's inspector, with node's WebSocket client.
if (typeof WebSocket === 'undefined') {
  const again = spawnSync(process.execPath, ['--experimental-websocket', ...process.argv.slice(1)], { stdio: 'inherit' });
  process.exit(again.status ?? 1);
}

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => (argv.includes(`--${name}`) ? argv[argv.indexOf(`--${name}`) + 1] : fallback);
const CONSOLE = path.resolve(opt('console', path.join(root, 'build/console/src/vornale-console')));
const BOXES = Number(opt('boxes', '10'));
const PER_BOX = Number(opt('per-box', '20'));
const RUNS = Number(opt('runs', '5'));
const STARTS = Number(opt('starts', '5'));
const MINUTES = Number(opt('minutes', '5'));
// "--previews off" unticks "画面" for the polling windows: what the screenshots cost, next to the list polls alone.
const PREVIEWS = opt('previews', 'on') !== 'off';
const TOTAL = BOXES * PER_BOX;

const pick = (list, q) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(q * list.length))];
const ms = (v) => `${Math.round(v)} ms`;

// Processes below a pid, from /proc.
const cpuTicks = (pid) => {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]);
};
const rssMb = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0) / 1024;
const TICK = 100; // USER_HZ on Linux
// Where a process's resident memory lies: the largest mapping kinds by resident size (anonymous maps by size class).
const rssWhere = (pid) => {
  const by = new Map();
  let name = '';
  let size = 0;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      const [a, b] = line.split(' ')[0].split('-').map((x) => parseInt(x, 16));
      size = (b - a) / 1048576;
      name = head[1] ? path.basename(head[1]) : `anon ${size >= 64 ? '>=64M' : size >= 1 ? '1-64M' : '<1M'}`;
    } else if (line.startsWith('Rss:')) by.set(name, (by.get(name) ?? 0) + Number(line.split(/\s+/)[1]) / 1024);
  }
  return [...by.entries()].sort((x, y) => y[1] - x[1]).slice(0, 5).map(([n, mb]) => `${n} ${mb.toFixed(0)} MB`).join(', ');
};

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'devices-wall-bench-'));
const sim = await startSim(path.join(root, 'sim/bin/sim.mjs'), 7200);
const member = await sim.call('POST', '/member', {});
const apiPort = await freePort();
const boxes = [];
for (let i = 0; i < BOXES; i += 1) {
  const b = await sim.call('POST', '/boxes', { apiPort, agent: false, slots: 24 });
  await sim.call('POST', `/boxes/${b.ip}/android`, {
    op: 'add',
    instances: Array.from({ length: PER_BOX }, (_, k) => ({ name: `w${i + 1}_${k + 1}`, indexNum: k + 1, api: true })),
  });
  boxes.push(b);
}
const hosts = boxes.map((b, i) => ({ id: b.deviceId, name: `box-${i + 1}`, ip: b.ip, port: apiPort, deviceId: b.deviceId }));
const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
const d = new Driver(await freePort(), 600000);
const driverProcess = spawn('WebKitWebDriver', [`--port=${d.port}`], { env, stdio: ['ignore', 'ignore', 'inherit'] });
const page = async (body, ...a) => {
  const r = await d.run(`const B = window.__vornaleBoxes; ${body}`, ...a);
  if (r.err !== undefined) throw new Error(r.err);
  return r.ok;
};
const cards = () => d.exec(`return document.querySelectorAll('[data-test=wall] [data-test=device-card]').length`);

// In-page: opens the devices page, then waits for the first card painted (noting when the page's toolbar came, without
// cards), then every card present and a click that toggles the last card's pick painted, in ms since the address
// changed. `early` says cards were there at once (the page was still kept: the run does not count).
// With \`arguments[1]\` (a console just started, the devices page its home) the page is not navigated and times
// count from the web view's start of loading.
const OPENING = `
  const started = arguments[1] === true;
  const all = () => document.querySelectorAll('[data-test=wall] [data-test=device-card]');
  // Frames slower than 250 ms on the way: [start, length, cards after], to tell one long task from waiting.
  const stalls = [];
  let lastFrame = performance.now();
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(() => {
    const now = performance.now();
    if (now - lastFrame > 250) stalls.push([Math.round(lastFrame - t0), Math.round(now - lastFrame), all().length]);
    lastFrame = now;
    r();
  }, 0)));
  const t0 = started ? 0 : performance.now();
  if (!started) location.hash = '#/cloud/devices';
  await new Promise((r) => setTimeout(r, 0));
  const early = all().length > 0;
  let shell = null;
  while (!all().length) {
    if (shell === null && document.querySelector('[data-test=select-all]')) shell = performance.now() - t0;
    await frame();
  }
  await frame();
  const first = performance.now() - t0;
  while (all().length < arguments[0]) await frame();
  const list = all();
  const last = list[list.length - 1];
  const was = last.classList.contains('is-selected');
  last.querySelector('.device-card__name').click();
  while (last.isConnected && last.classList.contains('is-selected') === was) await frame();
  await frame();
  const ready = performance.now() - t0;
  last.querySelector('.device-card__name').click();
  return { first, ready, early, shell: shell ?? first, stalls };`;

// Shows the dashboard, then refreshes it from the tab bar, which also drops the devices page kept in its tab.
const LEAVE = `
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  location.hash = '#/cloud/dashboard';
  while (document.querySelector('[data-test=wall]')) await frame();
  document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('setting').reload();
  await frame();
  await frame();`;

// The tiles' shown pictures and what they hold decoded (4 bytes a pixel), all and those in or near view (half a
// screen either side, as the wall's fetching counts them): where the picture memory can lie.
const PICTURES = `
  const h = innerHeight;
  let shown = 0, near = 0, px = 0, nearPx = 0;
  for (const img of document.querySelectorAll('[data-test=card-picture]')) {
    if (!img.getAttribute('src')) continue;
    const r = img.getBoundingClientRect();
    const n = img.naturalWidth * img.naturalHeight;
    shown += 1;
    px += n;
    if (r.bottom > -h / 2 && r.top < 1.5 * h) { near += 1; nearPx += n; }
  }
  return { shown, near, mb: (px * 4) / 1048576, nearMb: (nearPx * 4) / 1048576 };`;

// Page scripts here wait for whole openings: far past WebDriver's default 30 s.
const longScripts = () => d.wd('POST', '/timeouts', { script: 600000 });

try {
  await openSignedIn(d, CONSOLE);
  await longScripts();
  await page(`await B.cloud().replaceHosts(arguments[0]);`, hosts);
  await d.exec(`location.hash = '#/cloud/devices'`);
  await d.waitFor('the devices page', () => d.exec(`return !!document.querySelector('[data-test=select-all]')`), 60000);
  await d.waitFor(
    'every box listed',
    () => page(`await B.cloud().refreshSidebar(true); return B.cloud().hostGroups.every((g) => !g.error && g.devices.length === arguments[0]) || null;`, PER_BOX),
    180000,
  );
  await d.waitFor(
    'all picked',
    async () => {
      if ((await d.exec(`return document.querySelector('[data-test=select-all]').innerText`)) === '全不选' && (await cards()) === TOTAL) return true;
      await d.exec(`document.querySelector('[data-test=select-all]').click()`);
      await sleep(1000);
      return null;
    },
    120000,
  );

  // Opening with the console's start: each run starts the console anew and lands on the devices page, its home.
  const startFirsts = [];
  const startReadies = [];
  for (let i = 0; i < STARTS; i += 1) {
    await d.stop();
    d.agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } });
    await d.waitFor('the interface', () => d.exec(`return !!window.__vornaleBoxes`), 60000);
    await longScripts();
    const v = await page(OPENING, TOTAL, true);
    startFirsts.push(v.first);
    startReadies.push(v.ready);
    console.log(`start ${i + 1}: page shell ${ms(v.shell)}, first card ${ms(v.first)}, all ${TOTAL} interactive ${ms(v.ready)}${v.early ? ' (cards already there when first looked)' : ''}`);
  }
  if (STARTS > 0) {
    console.log(`console start to first card: median ${ms(pick(startFirsts, 0.5))}, p90 ${ms(pick(startFirsts, 0.9))}`);
    console.log(`console start to all ${TOTAL} interactive: median ${ms(pick(startReadies, 0.5))}, p90 ${ms(pick(startReadies, 0.9))}`);
  }

  // Opening, the console running: from the dashboard, the devices page dropped by a refresh each time.
  const firsts = [];
  const readies = [];
  for (let i = 0; i < RUNS; i += 1) {
    await page(LEAVE);
    await sleep(5000);
    const v = await page(OPENING, TOTAL);
    if (v.early) throw new Error('the devices page was still kept when opened');
    firsts.push(v.first);
    readies.push(v.ready);
    console.log(`run ${i + 1}: page shell ${ms(v.shell)}, first card ${ms(v.first)}, all ${TOTAL} interactive ${ms(v.ready)}`);
    console.log(`  frames over 250 ms [start, ms, cards]: ${JSON.stringify(v.stalls)}`);
  }
  console.log(`opening to first card: median ${ms(pick(firsts, 0.5))}, p90 ${ms(pick(firsts, 0.9))} (goal <= 1000 ms)`);
  console.log(`opening to all ${TOTAL} interactive: median ${ms(pick(readies, 0.5))}, p90 ${ms(pick(readies, 0.9))} (goal <= 3000 ms)`);

  const consolePid = descendants(driverProcess.pid).find((p) => p.comm.startsWith('vornale-consol'))?.pid;
  const webPids = () => descendants(consolePid).filter((p) => p.comm.startsWith('WebKitWebProces')).map((p) => p.pid);

  // One polling window: frame gaps in the page, requests in the simulator's logs, CPU of the processes.
  async function window_(label, hash) {
    await d.exec(`location.hash = arguments[0]`, hash);
    await sleep(5000);
    await d.exec(`window.__gaps = []; let last = performance.now(); const loop = (t) => { window.__gaps.push(t - last); last = t; if (!window.__stopGaps) requestAnimationFrame(loop); }; window.__stopGaps = false; requestAnimationFrame(loop);`);
    const t0 = Date.now();
    const cpu0 = { console: cpuTicks(consolePid), web: webPids().reduce((n, p) => n + cpuTicks(p), 0) };
    const end = t0 + MINUTES * 60000;
    let picturesShown = false;
    while (Date.now() < end) {
      await sleep(Math.min(5000, Math.max(0, end - Date.now())));
      if (!picturesShown && hash === '#/cloud/devices' && Date.now() - t0 >= 60000) {
        picturesShown = true;
        const pics = await d.exec(PICTURES);
        console.log(
          `  tile pictures at 1 min: ${pics.shown} shown (${pics.near} in or near view), ${pics.mb.toFixed(0)} MB as decoded pixels (${pics.nearMb.toFixed(0)} MB in or near view)`,
        );
      }
    }
    const seconds = (Date.now() - t0) / 1000;
    const cpu1 = { console: cpuTicks(consolePid), web: webPids().reduce((n, p) => n + cpuTicks(p), 0) };
    const gaps = await d.exec(`window.__stopGaps = true; return window.__gaps.slice(1)`);
    const minutes = seconds / 60;
    let lists = 0;
    let infos = 0;
    let shots = 0;
    for (const b of boxes) {
      const log = (await sim.call('GET', `/boxes/${b.ip}/requests`)).filter((e) => e.t >= t0 && e.t <= t0 + seconds * 1000);
      lists += log.filter((e) => e.method === 'GET' && e.path === '/android').length;
      infos += log.filter((e) => e.path === '/info' || e.path === '/info/device').length;
      for (let k = 1; k <= PER_BOX; k += 1) {
        const api = await sim.call('POST', `/boxes/${b.ip}/android`, { op: 'apiLogs', name: `w${boxes.indexOf(b) + 1}_${k}` });
        shots += api.filter((e) => e.t >= t0 && e.t <= t0 + seconds * 1000 && String(e.path || '').startsWith('/task=snap')).length;
      }
    }
    console.log(`${label} (${seconds.toFixed(0)} s):`);
    console.log(`  frame gap p95 ${pick(gaps, 0.95).toFixed(1)} ms, max ${Math.max(...gaps).toFixed(1)} ms over ${gaps.length} frames (goal p95 <= 50 ms)`);
    console.log(`  GET /android ${(lists / BOXES / minutes).toFixed(1)} per box per minute (goal 30)`);
    console.log(`  screenshots ${(shots / TOTAL / minutes).toFixed(1)} per tile per minute (goal <= 30)`);
    console.log(`  /info and /info/device ${(infos / BOXES / minutes).toFixed(1)} per box per minute`);
    console.log(`  CPU: console ${(((cpu1.console - cpu0.console) / TICK / seconds) * 100).toFixed(1)} %, web process ${(((cpu1.web - cpu0.web) / TICK / seconds) * 100).toFixed(1)} %`);
  }

  if (!PREVIEWS) {
    await d.exec(`location.hash = '#/cloud/devices'`);
    await sleep(2000);
    await d.exec(`[...document.querySelectorAll('.el-checkbox')].find((c) => c.innerText.trim() === '画面').querySelector('input').click()`);
  }
  await window_(`devices page shown, previews ${PREVIEWS ? 'on' : 'off'}`, '#/cloud/devices');
  await window_('dashboard shown, devices page hidden in its tab', '#/cloud/dashboard');

  // Memory over the same two windows, once more in a console started anew outside WebDriver. An automation
  // session, and a callback on every animation frame (the frame gaps above), each keep the web view from the
  // collections it runs when the page is idle: the dashboard's memory then climbs about 20 MB a minute until its
  // allocations force one, while the console alone stays level. The page is reached through the web view's
  // remote inspector only to switch pages, and is left detached meanwhile.
  await d.stop();
  const inspectorPort = await freePort();
  const alone = spawn(CONSOLE, [], { env: { ...env, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspectorPort}` }, stdio: 'ignore' });
  try {
    const aloneWebRss = () =>
      descendants(alone.pid)
        .filter((p) => p.comm.startsWith('WebKitWebProces'))
        .reduce((n, p) => n + rssMb(p.pid), 0);
    const show = async (hash, ready) => {
      const inspected = await inspectPage(inspectorPort, 60000);
      try {
        await inspected.evaluate(`location.hash = ${JSON.stringify(hash)}`);
        await inspected.waitFor(hash, ready, 60000);
      } finally {
        inspected.close();
      }
    };
    await show('#/cloud/devices', `document.querySelectorAll('[data-test=wall] [data-test=device-card]').length === ${TOTAL}`);
    const rssSeries = []; // [minute, MB]
    const t0 = Date.now();
    for (let minute = 1; minute <= 2 * MINUTES; minute += 1) {
      if (minute === MINUTES + 1) await show('#/cloud/dashboard', `!document.querySelector('[data-test=wall]')`);
      await sleep(Math.max(0, t0 + minute * 60000 - Date.now()));
      rssSeries.push([minute, Math.round(aloneWebRss())]);
    }
    const [first, last] = [rssSeries[0][1], rssSeries.at(-1)[1]];
    const pid = descendants(alone.pid).find((p) => p.comm.startsWith('WebKitWebProces'))?.pid;
    console.log(`memory, the console alone: devices page ${MINUTES} min, then the dashboard ${MINUTES} min`);
    if (pid) console.log(`  web process memory at the end: ${rssWhere(pid)}`);
    console.log(`  web process RSS by minute [min, MB]: ${JSON.stringify(rssSeries)}`);
    console.log(
      `web process RSS: ${first} MB at 1 min, ${last} MB at ${2 * MINUTES} min, growth ${(((last - first) / first) * 100).toFixed(1)} % (goal <= 1024 MB, <= 10 %)`,
    );
  } finally {
    const gone = new Promise((r) => (alone.exitCode !== null ? r() : alone.once('exit', r)));
    alone.kill('SIGTERM');
    await Promise.race([gone, sleep(5000)]);
  }
} catch (e) {
  console.log(`bench failed: ${e && e.stack ? e.stack : e}`);
  process.exitCode = 1;
} finally {
  await endRun({ d, driverProcess, sim, home });
}
