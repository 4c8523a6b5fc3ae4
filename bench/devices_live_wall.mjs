#!/usr/bin/env node
// The devices page's live wall in the console's web view, run by hand under a virtual display (as root, with
// Debian's adb):
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node bench/devices_live_wall.mjs
//       [--console build/console/src/vornale-console] [--boxes 4] [--per-box 4] [--seconds 20] [--direct]
//       [--keep-trace DIR] [--window 1440x900]
// Sandboxed instances (720x1280 screens) on simulated boxes, every one on the wall, preview quality "smooth".
// Reports the time from switching "实时预览" on to every tile painted (goal <= 3 s for 16), then over the window:
// frames the page's decoders put out per tile and second (goal >= 25; the slowest of the decoders
// that lived through the window too, and how many were made during it), the media messages
// the page's relay connections received per tile and second and the chunks it handed to the decoders (the rest
// the page dropped), the p95 gap between animation frames, and the CPU of the web process and the console, with
// their busiest threads (where the time goes). Where the frames go, per tile: each relay socket's message rate, the
// keyframes the page asked for (and the gaps the relay told of, having left video out for a page too far behind
// it), the canvas paints, the page thread's time converting frames and putting them on
// the canvases, and how long a chunk handed to a decoder took to come out as a frame; also the stream's frame size,
// the first tile's canvas and how many tiles were wholly in view. The paints per second of the tiles in view (any
// part of them visible in the wall) apart from those out of view. Where the switch-on went: per tile, when the
// console had its first frame and when the page painted it (from the stream trace). After the window, the wall is
// scrolled a screen at a time: per tile that was out of view and is in view after a scroll, the time from the scroll
// to its first paint (a fresh frame), and the keyframes asked for meanwhile.
// The console runs with a fresh home, so the web view builds its GStreamer registry on the first tile's decoder
// (seconds, once per user, while the page's thread waits): GST_REGISTRY=<file> in the environment keeps one
// between runs, as a user's machine does.
// (Reading the tiles' pictures back from the page to count changes cost the page so much time that it starved the
// stream: left out.)
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from '../console/tests/shell/e2e/loopback.mjs';
import { endRun, openSignedIn, startSim, streamingEnv } from '../console/tests/shell/e2e/run_support.mjs';
import { Driver, sleep } from '../console/tests/shell/e2e/webdriver_client.mjs';
import { descendants } from './process_cpu.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => (argv.includes(`--${name}`) ? argv[argv.indexOf(`--${name}`) + 1] : fallback);
const CONSOLE = path.resolve(opt('console', path.join(root, 'build/console/src/vornale-console')));
const BOXES = Number(opt('boxes', '4'));
const PER_BOX = Number(opt('per-box', '4'));
const SECONDS = Number(opt('seconds', '20'));
// "--direct": afterwards the same streams once more, opened by this script (run with node --experimental-websocket),
// then by the page with sockets that only count: the relay alone, then the web view's delivery alone.
const DIRECT = argv.includes('--direct');
// "--keep-trace DIR": the stream trace of the run (the page's and the relay's timing marks) copied to DIR, with each
// simulated instance's own log (its adb shells and reverse tunnels, its screen server's start and connection) as
// sim-<ip>-<adb port>.jsonl, stamped on the same clock.
const KEEP_TRACE = opt('keep-trace', '');
// "--window WxH": the console's window size for the run (the screen of the virtual display must hold it).
const WINDOW = opt('window', '');
const SCROLLS = 6;
const ADB = '/usr/bin/adb';
const N = BOXES * PER_BOX;
const TICK = 100; // USER_HZ on Linux

if (process.getuid?.() !== 0 || !fs.existsSync(ADB)) {
  console.log('skip: the simulator needs root and Debian adb');
  process.exit(0);
}

const cpuTicks = (pids) =>
  pids.reduce((n, pid) => {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      return n + Number(f[11]) + Number(f[12]);
    } catch {
      return n;
    }
  }, 0);

// CPU ticks of every thread of the given processes, by "pid/tid", with the process's and the thread's names.
const threadTicks = (pids) => {
  const out = new Map();
  for (const pid of pids) {
    let tids = [];
    try {
      tids = fs.readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    const proc = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim().slice(0, 6);
    for (const tid of tids) {
      try {
        const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        out.set(`${pid}/${tid}`, { name: `${proc}:${stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'))}`, ticks: Number(f[11]) + Number(f[12]) });
      } catch {
        // the thread ended
      }
    }
  }
  return out;
};
const pick = (list, q) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(q * list.length))] ?? 0;

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'devices-live-bench-'));
const sim = await startSim(path.join(root, 'sim/bin/sim.mjs'), 1800);
const member = await sim.call('POST', '/member', {});
const apiPort = await freePort();
const env = streamingEnv(home, { repo: root, adb: ADB, adbPort: String(await freePort()), member });
const d = new Driver(await freePort(), 200000); // past the switch-on wait of 120 s, so a slow wall reports how far it got
const driverProcess = spawn('WebKitWebDriver', [`--port=${d.port}`], { env, stdio: ['ignore', 'ignore', 'inherit'] });
const instances = [];
const page = async (body, ...a) => {
  const r = await d.run(`const B = window.__vornaleBoxes; ${body}`, ...a);
  if (r.err !== undefined) throw new Error(r.err);
  return r.ok;
};

try {
  // The clips the servers stream ("smooth": a 720x1280 screen at 720 px on its long side) are made before the run;
  // one made during the switch-on held every simulated server's first bytes back by half a second.
  await sim.call('POST', '/prewarm', { sizes: ['720x1280@30', '400x720@30'] });
  const boxes = [];
  for (let i = 0; i < BOXES; i += 1) {
    const b = await sim.call('POST', '/boxes', { apiPort, agent: false, slots: Math.max(12, PER_BOX) });
    for (let slot = 1; slot <= PER_BOX; slot += 1) instances.push(await sim.call('POST', `/boxes/${b.ip}/instances`, { slot }));
    boxes.push(b);
  }
  await openSignedIn(d, CONSOLE);
  if (WINDOW) {
    const [width, height] = WINDOW.split('x').map(Number);
    await d.wd('POST', '/window/rect', { width, height });
  }
  await d.wd('POST', '/timeouts', { script: 600000 });
  await page(
    `await B.cloud().replaceHosts(arguments[0]);`,
    boxes.map((b, i) => ({ id: b.deviceId, name: `box-${i + 1}`, ip: b.ip, port: apiPort, deviceId: b.deviceId })),
  );
  await d.exec(`localStorage.setItem('wallPreviewQuality', 'smooth'); location.hash = '#/cloud/devices'`);
  await d.waitFor('the devices page', () => d.exec(`return !!document.querySelector('[data-test=select-all]')`), 60000);
  await page(`B.cloud().stopPolling();`);
  await d.waitFor(
    'every box listed',
    () => page(`await B.cloud().refreshSidebar(true); return B.cloud().hostGroups.every((g) => !g.error && g.devices.length === arguments[0]) || null;`, PER_BOX),
    120000,
  );
  await d.waitFor(
    'every instance on the wall',
    async () => {
      if ((await d.exec(`return document.querySelectorAll('[data-test=wall] [data-test=device-card]').length`)) === N) return true;
      await d.exec(`document.querySelector('[data-test=select-all]').click()`);
      await sleep(1000);
      return null;
    },
    60000,
  );
  // The wall shows for a few seconds before the preview is switched on, as a user looks at it first.
  await sleep(4000);
  // Counts the relay's messages (per socket), the keyframe asks the page sends, and per decoder the chunks in, the
  // frames out and how long a chunk took to come out as a frame, from here on.
  await d.exec(`window.__relayMessages = 0; window.__relayUrls = []; window.__keyframeAsks = 0; window.__videoGaps = 0; window.__sockets = [];
    const W = window.WebSocket; window.WebSocket = class extends W {
      constructor(...a) { super(...a); window.__relayUrls.push(String(a[0])); const slot = window.__sockets.push(0) - 1;
        this.addEventListener('message', (e) => { window.__relayMessages += 1; window.__sockets[slot] += 1; if (typeof e.data === 'string' && e.data.includes('"videoGap"')) window.__videoGaps += 1; }); }
      send(m) { if (typeof m === 'string' && m.includes('"resetVideo"')) window.__keyframeAsks += 1; return super.send(m); } };
    window.__decoded = []; window.__closed = []; window.__submitted = 0; window.__lat = []; const V = window.VideoDecoder; window.VideoDecoder = class extends V {
      constructor(init) { const slot = window.__decoded.push(0) - 1; window.__closed.push(false); const sent = new Map();
        super({ ...init, output: (f) => { window.__decoded[slot] += 1; window.__frameSize = f.codedWidth + 'x' + f.codedHeight; const t = sent.get(f.timestamp); if (t !== undefined) { sent.delete(f.timestamp); if (window.__lat.length < 20000) window.__lat.push(performance.now() - t); } init.output(f); } });
        this.__sent = sent; this.__slot = slot; }
      close() { window.__closed[this.__slot] = true; return super.close(); }
      decode(chunk) { window.__submitted += 1; window.__queueMax = Math.max(window.__queueMax || 0, this.decodeQueueSize); this.__sent.set(chunk.timestamp, performance.now()); if (this.__sent.size > 64) this.__sent.delete(this.__sent.keys().next().value); return super.decode(chunk); } };
    window.__paints = 0; window.__convertMs = 0; window.__copyResolved = 0;
    const copyTo = VideoFrame.prototype.copyTo;
    VideoFrame.prototype.copyTo = function (...a) { return copyTo.apply(this, a).then((layout) => { window.__copyResolved = performance.now(); return layout; }); };
    for (const name of ['putImageData', 'drawImage']) {
      const draw = CanvasRenderingContext2D.prototype[name];
      CanvasRenderingContext2D.prototype[name] = function (...a) { this.canvas.__painted = true; window.__paints += 1;
        this.canvas.__paints = (this.canvas.__paints || 0) + 1; if (this.canvas.__sinceScroll === undefined) this.canvas.__sinceScroll = performance.now();
        if (name === 'putImageData' && window.__copyResolved) { window.__convertMs += performance.now() - window.__copyResolved; window.__copyResolved = 0; }
        const t = performance.now(); const r = draw.apply(this, a); window.__convertMs += performance.now() - t; return r; };
    }`);
  const switchOn = await page(`
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    // A tile counts once a picture was drawn on its canvas (an undrawn canvas already has its default 300x150).
    const tiles = () => [...document.querySelectorAll('[data-test=device-card] [data-test=stream-picture]')].filter((c) => c.__painted).length;
    const t0 = performance.now();
    document.querySelector('[data-test=live-toggle] input').click();
    const end = t0 + 120000;
    while (tiles() < arguments[0] && performance.now() < end) await frame();
    return { ms: performance.now() - t0, painted: tiles() };`, N);
  console.log(`${N} tiles over ${BOXES} boxes: switch-on to every tile painted ${Math.round(switchOn.ms)} ms (${switchOn.painted}/${N} painted; goal <= 3000 ms for 16)`);

  const consolePid = descendants(driverProcess.pid).find((p) => p.comm === path.basename(CONSOLE).slice(0, 15))?.pid;
  const webPids = () => descendants(consolePid).filter((p) => p.comm.startsWith('WebKitWebProces')).map((p) => p.pid);
  await sleep(3000);
  // Each tile's canvas with its paints so far and whether any part of it shows in the wall.
  const canvasesJs = `const wall = document.querySelector('.devices-page__wall').getBoundingClientRect();
    const canvases = [...document.querySelectorAll('[data-test=device-card] [data-test=stream-picture]')];
    const shows = (c) => { const r = c.getBoundingClientRect(); return r.bottom > wall.top && r.top < wall.bottom && r.right > wall.left && r.left < wall.right; };`;
  const counters = () => d.exec(`${canvasesJs} return { canvasPaints: canvases.map((c) => c.__paints || 0), canvasShown: canvases.map(shows), messages: window.__relayMessages, sockets: window.__sockets.slice(), submitted: window.__submitted, decoded: window.__decoded.slice(), closed: window.__closed.slice(), queueMax: window.__queueMax || 0, asks: window.__keyframeAsks, videoGaps: window.__videoGaps, paints: window.__paints, convertMs: window.__convertMs, lat: window.__lat.splice(0) }`);
  const m0 = await counters();
  const threads0 = threadTicks([...webPids(), consolePid]);
  const c0 = { web: cpuTicks(webPids()), console: cpuTicks([consolePid]) };
  await d.exec(`window.__gaps = []; let last = performance.now(); const loop = (t) => { window.__gaps.push(t - last); last = t; if (!window.__stopGaps) requestAnimationFrame(loop); }; window.__stopGaps = false; requestAnimationFrame(loop);`);
  const t0 = Date.now();
  await sleep(SECONDS * 1000);
  const secs = (Date.now() - t0) / 1000;
  const m1 = await counters();
  const c1 = { web: cpuTicks(webPids()), console: cpuTicks([consolePid]) };
  const threads1 = threadTicks([...webPids(), consolePid]);
  const gaps = await d.exec(`window.__stopGaps = true; return window.__gaps.slice(1)`);
  const liveTiles = await d.exec(`return document.querySelectorAll('[data-test=card-live]').length`);
  const sizes = await d.exec(`const c = document.querySelector('[data-test=device-card] [data-test=stream-picture]'); return { canvas: c ? c.width + 'x' + c.height : '-', css: c ? Math.round(c.getBoundingClientRect().width) + 'x' + Math.round(c.getBoundingClientRect().height) : '-', window: innerWidth + 'x' + innerHeight, inView: [...document.querySelectorAll('[data-test=device-card]')].filter((e) => { const r = e.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; }).length, frame: window.__frameSize || '-' }`);
  // A tile's decoder may be replaced (a backlog flushed at a keyframe): the mean counts every decoder's frames over
  // the tiles; the slowest is taken over the decoders that lived through the whole window.
  const sum = (list) => list.reduce((a, b) => a + b, 0);
  const mean = (sum(m1.decoded) - sum(m0.decoded)) / N / secs;
  const whole = m1.decoded.map((n, i) => (i < m0.decoded.length && !m1.closed[i] ? (n - m0.decoded[i]) / secs : -1)).filter((r) => r > 0.5);
  const perTile = whole.sort((a, b) => a - b);
  const replaced = m1.decoded.length - m0.decoded.length;
  console.log(`over ${secs.toFixed(1)} s (source 30 fps), ${liveTiles} live tiles (window ${sizes.window}, ${sizes.inView} tiles wholly in view, frames ${sizes.frame}, first tile's canvas ${sizes.canvas} shown at ${sizes.css}):`);
  console.log(`  decoded frames per tile per second: mean ${mean.toFixed(1)}, slowest ${(perTile[0] ?? 0).toFixed(1)} over the ${perTile.length} decoders that lived through the window (goal >= 25); ${replaced} decoders made during it`);
  console.log(`  relay messages per tile per second: ${((m1.messages - m0.messages) / N / secs).toFixed(1)}; chunks handed to decoders ${((m1.submitted - m0.submitted) / N / secs).toFixed(1)} (longest decoder queue ${m1.queueMax})`);
  const socketRates = m1.sockets.map((n, i) => (n - (m0.sockets[i] ?? 0)) / secs).filter((r) => r > 0.5).sort((a, b) => a - b);
  console.log(`  per socket: slowest ${(socketRates[0] ?? 0).toFixed(1)}, median ${pick(socketRates, 0.5).toFixed(1)} messages/s over ${socketRates.length}; keyframe asks ${((m1.asks - m0.asks) / N / secs * 60).toFixed(1)} per tile per minute (after the relay left video out for a page behind: ${((m1.videoGaps - m0.videoGaps) / N / secs * 60).toFixed(1)}); canvas paints per tile per second ${((m1.paints - m0.paints) / N / secs).toFixed(1)}`);
  const tileRates = (shown) => m1.canvasPaints.map((n, i) => ({ rate: (n - (m0.canvasPaints[i] ?? 0)) / secs, shown: m1.canvasShown[i] && m0.canvasShown[i] })).filter((t) => t.shown === shown).map((t) => t.rate).sort((a, b) => a - b);
  const inView = tileRates(true);
  const outOfView = tileRates(false);
  const avg = (list) => (list.length ? sum(list) / list.length : 0);
  console.log(`  paints per tile per second: ${inView.length} tiles in view mean ${avg(inView).toFixed(1)}, slowest ${(inView[0] ?? 0).toFixed(1)} (goal >= 28); ${outOfView.length} out of view mean ${avg(outOfView).toFixed(1)}; frames out of all decoders ${((sum(m1.decoded) - sum(m0.decoded)) / secs).toFixed(0)}/s (${((sum(m1.decoded) - sum(m0.decoded)) / secs / 30).toFixed(1)} tiles' worth at 30 fps)`);
  console.log(`  page thread converting and putting frames on canvases: ${((m1.convertMs - m0.convertMs) / secs / 10).toFixed(0)} % of it, ${((m1.convertMs - m0.convertMs) / Math.max(1, m1.paints - m0.paints)).toFixed(2)} ms per frame`);
  console.log(`  chunk in to frame out: p50 ${pick(m1.lat, 0.5).toFixed(1)} ms, p90 ${pick(m1.lat, 0.9).toFixed(1)} ms, max ${Math.max(0, ...m1.lat).toFixed(1)} ms`);
  console.log(`  animation frame gap p95 ${pick(gaps, 0.95).toFixed(1)} ms, max ${Math.max(...gaps).toFixed(1)} ms`);
  // Where the switch-on went, from the stream trace (every stamp on the wall clock, from the first tile's start):
  // when the console had each tile's first frame (adb steps, server start, connections) and when the page painted
  // it (delivery, decoder start); the slowest tile's console steps name the longest ones.
  const tiles = new Map();
  for (const line of fs.readFileSync(path.join(home, 'trace', 'stream-trace.log'), 'utf8').split('\n')) {
    const f = Object.fromEntries(line.split(' ').map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]));
    const ph = f.ph ?? f.ev;
    if (!f.key || !f.ts || !['fe_canvas_start', 'first_frame', 'fe_paint', 'summary'].includes(ph)) continue;
    const t = tiles.get(f.key) ?? {};
    if (ph === 'summary' && f.lane === 'conn' && t.slow === undefined) t.slow = f.slow ?? '';
    else if (ph !== 'summary' && t[ph] === undefined) t[ph] = Number(f.ts);
    tiles.set(f.key, t);
  }
  const started = Math.min(...[...tiles.values()].map((t) => t.fe_canvas_start ?? Infinity));
  const after = (ph) => [...tiles.values()].filter((t) => t[ph] !== undefined).map((t) => t[ph] - started).sort((a, b) => a - b);
  const firsts = after('first_frame');
  const paints = after('fe_paint');
  const last = [...tiles.entries()].filter(([, t]) => t.fe_paint !== undefined).sort(([, a], [, b]) => b.fe_paint - a.fe_paint)[0];
  console.log(`  switch-on by tile (from the first tile's start): console's first frame median ${pick(firsts, 0.5)} ms, last ${firsts.at(-1) ?? '-'} ms; painted median ${pick(paints, 0.5)} ms, last ${paints.at(-1) ?? '-'} ms${last ? ` (${last[0]}: first frame ${last[1].first_frame - started} ms, its longest console steps ${last[1].slow})` : ''}`);
  console.log(`  CPU: web process ${(((c1.web - c0.web) / TICK / secs) * 100).toFixed(0)} %, console ${(((c1.console - c0.console) / TICK / secs) * 100).toFixed(0)} %`);
  // Scrolling: a screen at a time (back to the top at the bottom), a few seconds apart; per tile out of view before
  // a scroll and in view after it, the time to its first paint after the scroll.
  const fresh = [];
  let unpainted = 0;
  const asks0 = (await counters()).asks;
  const scrollT0 = Date.now();
  for (let k = 0; k < SCROLLS; k += 1) {
    const r = await page(`${canvasesJs}
      const el = document.querySelector('.devices-page__wall');
      const before = canvases.map(shows);
      canvases.forEach((c) => (c.__sinceScroll = undefined));
      const t = performance.now();
      el.scrollTop = el.scrollTop + el.clientHeight >= el.scrollHeight - 2 ? 0 : el.scrollTop + el.clientHeight;
      await new Promise((r) => setTimeout(r, 3000));
      const wallNow = el.getBoundingClientRect();
      const showsNow = (c) => { const b = c.getBoundingClientRect(); return b.bottom > wallNow.top && b.top < wallNow.bottom && b.right > wallNow.left && b.left < wallNow.right; };
      return canvases.filter((c, i) => !before[i] && showsNow(c)).map((c) => (c.__sinceScroll === undefined ? -1 : c.__sinceScroll - t));`);
    for (const ms of r) {
      if (ms < 0) unpainted += 1;
      else fresh.push(ms);
    }
  }
  const scrollAsks = (await counters()).asks - asks0;
  console.log(`  after ${SCROLLS} scrolls of a screen: ${fresh.length + unpainted} tiles came into view, first paint after the scroll p50 ${pick(fresh, 0.5).toFixed(0)} ms, p90 ${pick(fresh, 0.9).toFixed(0)} ms, max ${Math.max(0, ...fresh).toFixed(0)} ms (goal p90 <= 300), ${unpainted} not painted within 3 s; keyframe asks meanwhile ${scrollAsks} (${(scrollAsks / ((Date.now() - scrollT0) / 60000)).toFixed(0)} per minute)`);
  if (DIRECT) {
    // The relay's own rate, without the web view: live off in the page, then this script opens the tiles' stream
    // addresses itself and counts the media messages.
    const urls = [...new Set(await d.exec('return window.__relayUrls'))];
    await d.exec(`document.querySelector('[data-test=live-toggle] input').click()`);
    await sleep(3000);
    const counts = urls.map(() => 0);
    const sockets = urls.map((u, i) => {
      const ws = new WebSocket(u);
      ws.binaryType = 'arraybuffer';
      ws.onmessage = (e) => {
        if (typeof e.data !== 'string') counts[i] += 1;
      };
      return ws;
    });
    await sleep(5000);
    const before = counts.slice();
    const t1 = Date.now();
    await sleep(SECONDS * 1000);
    const rates = counts.map((n, i) => (n - before[i]) / ((Date.now() - t1) / 1000)).sort((a, b) => a - b);
    sockets.forEach((ws) => ws.close());
    console.log(`  relay alone (${urls.length} sockets from this script): media messages per stream per second: mean ${(rates.reduce((a, b) => a + b, 0) / Math.max(1, rates.length)).toFixed(1)}, slowest ${(rates[0] ?? 0).toFixed(1)}`);
    // The same sockets opened in the page, only counting: the web view's delivery without decoding or drawing.
    await sleep(2000);
    const inPage = await page(`
      const counts = arguments[0].map(() => 0);
      const sockets = arguments[0].map((u, i) => { const ws = new WebSocket(u); ws.binaryType = 'arraybuffer'; ws.onmessage = (e) => { if (typeof e.data !== 'string') counts[i] += 1; }; return ws; });
      await new Promise((r) => setTimeout(r, 5000));
      const before = counts.slice();
      const t = performance.now();
      await new Promise((r) => setTimeout(r, arguments[1] * 1000));
      const rates = counts.map((n, i) => (n - before[i]) / ((performance.now() - t) / 1000)).sort((a, b) => a - b);
      sockets.forEach((ws) => ws.close());
      return rates;`, urls, SECONDS);
    console.log(`  the web view's sockets alone (${urls.length}, counting only): media messages per stream per second: mean ${(inPage.reduce((a, b) => a + b, 0) / Math.max(1, inPage.length)).toFixed(1)}, slowest ${(inPage[0] ?? 0).toFixed(1)}`);
  }
  const busiest = [...threads1.entries()]
    .map(([key, t]) => ({ key, name: t.name, pct: ((t.ticks - (threads0.get(key)?.ticks ?? 0)) / TICK / secs) * 100 }))
    .sort((a, b) => b.pct - a.pct)
    .slice(0, 10);
  console.log(`  busiest threads: ${busiest.map((t) => `${t.name} ${t.pct.toFixed(0)} %`).join(', ')}`);
} catch (e) {
  console.log(`bench failed: ${e && e.stack ? e.stack : e}`);
  process.exitCode = 1;
} finally {
  spawnSync(ADB, ['kill-server'], { env, timeout: 10000 });
  if (KEEP_TRACE) {
    fs.cpSync(path.join(home, 'trace'), KEEP_TRACE, { recursive: true });
    for (const inst of instances) {
      const lines = await sim.call('GET', `/instances/${inst.id}/logs`).catch(() => []);
      fs.writeFileSync(path.join(KEEP_TRACE, `sim-${inst.ip}-${inst.adbPort}.jsonl`), lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
    }
  }
  await endRun({ d, driverProcess, sim, home });
}
