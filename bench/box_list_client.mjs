#!/usr/bin/env node
// The box list through the interface's box client beside a bare call of the console's HTTP relay for the same
// GET, in the real console against one simulated box with 24 instances; run by hand under a virtual display:
//   dbus-run-session -- xvfb-run -a node bench/box_list_client.mjs [--console build/console/src/vornale-console]
//       [--calls 1000] [--inflight 8] [--rounds 2] [--slice 40]
// Five ways (bare relay, bare relay again, bare relay + JSON.parse, the fetch-compatible relay layer, the box
// client) take turns inside the page in slices of `--slice` calls, the way that starts each turn rotating, so every way sees the same
// machine state: a burst of load elsewhere or a collection of the page's heap lands on all of them alike. A slice
// runs one way only, `--inflight` calls at a time, and ends when its last call returns, so a way's calls never
// wait behind another way's work. Each worker keeps one call in flight with a timeout of its own: the client
// shares an in-flight GET only between calls with the same URL and timeout, so every call reaches the box.
// The web view's clock has coarse steps (measured and printed: 1 ms in WebKitGTK), so a quantile of call times
// falls on a whole step; besides that raw figure each quantile is read off the step-interpolated distribution
// (each step's calls spread evenly across the step), which the ratios use.
// The second bare way is the control: its ratio to the first shows how far two identical ways differ in a round
// on this machine, the floor under which no ratio means anything.
// Prints p50 and p99 of each way per round, the client's ratios, and the box's count of GET /android per round;
// with more than one round, the same quantiles and ratios over all rounds' calls together: a p99 of 1,000 calls
// is its tenth-slowest call, which one collection of the page's heap can move by a third between two identical
// ways, while the pooled calls read the same tail with several times the samples.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from '../console/tests/shell/e2e/loopback.mjs';
import { privateHomeEnv, startSim } from '../console/tests/shell/e2e/run_support.mjs';
import { Driver, sleep } from '../console/tests/shell/e2e/webdriver_client.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => (argv.includes(`--${name}`) ? argv[argv.indexOf(`--${name}`) + 1] : fallback);
const CONSOLE = path.resolve(opt('console', path.join(root, 'build/console/src/vornale-console')));
const CALLS = Number(opt('calls', '1000'));
const INFLIGHT = Number(opt('inflight', '8'));
const ROUNDS = Number(opt('rounds', '2'));
const SLICE = Number(opt('slice', '40'));
const WAYS = ['bare', 'again', 'parsed', 'fetch', 'client'];

// The smallest step of the page's clock.
const CLOCK_STEP = `let last = performance.now(), step = Infinity;
  for (const end = last + 50; last < end; ) { const t = performance.now(); if (t !== last) { step = Math.min(step, t - last); last = t; } }
  return step;`;

// Part of a round in the page: `calls` requests per way, `inflight` at a time, the ways taking turns in slices.
// "bare" (and "again") is the relay call alone, "parsed" that with its body parsed as JSON (the least any client does with a
// list), "fetch" the relay's fetch-compatible layer with the body parsed, "client" the box client's list.
// Returns each way's call times in milliseconds.
const CHUNK = `const [ways, host, calls, inflight, slice] = arguments;
  const B = window.__vornaleBoxes;
  const base = 'http://' + host.ip + ':' + host.port;
  const bare = (worker) => window.__VORNALE__.core.invoke('proxy_http', { request: { baseUrl: base, method: 'GET', path: '/android',
    json: null, form: null, text: null, timeoutMs: 10000 + worker, headers: null } });
  const call = {
    bare,
    again: bare,
    parsed: (worker) => bare(worker).then((r) => JSON.parse(r.text).data),
    fetch: (worker) => window.__vornaleAutomation.proxyFetch(base + '/android', { timeoutMs: 10000 + worker }).then((r) => r.text()).then((t) => JSON.parse(t).data),
    client: (worker) => B.boxApi.list(host, { timeoutMs: 10000 + worker }),
  };
  const times = Object.fromEntries(ways.map((w) => [w, []]));
  const run = async (way, n) => {
    let next = 0;
    await Promise.all(Array.from({ length: inflight }, async (_, worker) => {
      while (next < n) {
        next += 1;
        const t0 = performance.now();
        await call[way](worker);
        times[way].push(performance.now() - t0);
      }
    }));
  };
  for (let done = 0, turn = 0; done < calls; done += slice, turn += 1)
    for (let i = 0; i < ways.length; i += 1) await run(ways[(turn + i) % ways.length], Math.min(slice, calls - done));
  return times;`;

// The q-quantile of times taken on a clock of `step` ms: `raw` is the sorted sample's own value (sample i of n
// standing for the share (i + 0.5) / n); `smooth` spreads the calls that read one clock value evenly across that
// step (grouped-data interpolation) and reads the same share from that, so a lone call in the tail keeps its value.
function quantile(list, q, step) {
  const s = [...list].sort((a, b) => a - b);
  const at = Math.min(s.length - 1, Math.floor(q * s.length));
  const raw = s[at];
  if (!(step > 0) || !Number.isFinite(step)) return { raw, smooth: raw };
  const target = at + 0.5;
  let below = 0;
  for (let i = 0; i < s.length; ) {
    const k = Math.round(s[i] / step);
    let j = i;
    while (j < s.length && Math.round(s[j] / step) === k) j += 1;
    if (below + (j - i) >= target) return { raw, smooth: (k - 0.5 + (target - below) / (j - i)) * step };
    below += j - i;
    i = j;
  }
  return { raw, smooth: s[s.length - 1] };
}

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'box-list-bench-'));
  const sim = await startSim(path.join(root, 'sim/bin/sim.mjs'), 1200);
  const apiPort = await freePort();
  const box = await sim.call('POST', '/boxes', { apiPort, agent: false, model: 'p1-sim' });
  const instances = Array.from({ length: 24 }, (_, i) => ({ name: `slot${i + 1}`, indexNum: i + 1 }));
  await sim.call('POST', `/boxes/${box.ip}/android`, { op: 'add', instances });
  // The box keeps the last few thousand requests: count those of one round by their time.
  const lists = async (from, to) =>
    (await sim.call('GET', `/boxes/${box.ip}/requests`)).filter((e) => e.path === '/android' && e.t >= from && e.t <= to).length;
  const host = { id: box.deviceId, name: 'bench', ip: box.ip, port: apiPort, deviceId: box.deviceId };

  const env = privateHomeEnv(home);
  const d = new Driver(await freePort(), 90000);  // a loaded machine may take a minute to start the console
  const driver = spawn('WebKitWebDriver', [`--port=${d.port}`], { env, stdio: 'ignore' });
  try {
    await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
    await d.start({
      alwaysMatch: { timeouts: { script: 600000 }, 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } },
    });
    await d.waitFor('the page hooks', async () => d.exec(`return !!window.__vornaleBoxes && !document.getElementById('startup')`), 30000);
    d.stepTimeoutMs = 600000;  // each chunk of a round is one page script
    // A round runs in chunks of at most 500 calls per way, so the box's log still holds all of a chunk's lists.
    const round = async (calls) => {
      const times = Object.fromEntries(WAYS.map((w) => [w, []]));
      let requests = 0;
      for (let done = 0; done < calls; done += 500) {
        const from = Date.now();
        const r = await d.run(CHUNK, WAYS, host, Math.min(500, calls - done), INFLIGHT, SLICE);
        if (r.err !== undefined) throw new Error(r.err);
        for (const w of WAYS) times[w].push(...r.ok[w]);
        requests += await lists(from, Date.now());
      }
      return { times, requests };
    };
    const step = await d.exec(CLOCK_STEP);
    // Warm every path (connections, the page's code) before measuring.
    await round(100);
    console.log(`GET /android with 24 instances, ${CALLS} calls per way at ${INFLIGHT} in flight, turns of ${SLICE} calls; page clock step ${step} ms`);
    const fig = (x) => `${x.smooth.toFixed(2)} (${x.raw.toFixed(0)})`;
    const names = { bare: 'bare proxy_http', again: 'bare again', parsed: 'bare + JSON.parse', fetch: 'proxyFetch + parse', client: 'box client' };
    const ratios = (a, b) =>
      `p50 ${(a.p50.smooth / b.p50.smooth).toFixed(2)}x (raw ${(a.p50.raw / b.p50.raw).toFixed(2)}x), p99 ${(a.p99.smooth / b.p99.smooth).toFixed(2)}x (raw ${(a.p99.raw / b.p99.raw).toFixed(2)}x)`;
    const report = (label, times, tail) => {
      const q = Object.fromEntries(WAYS.map((w) => [w, { p50: quantile(times[w], 0.5, step), p99: quantile(times[w], 0.99, step) }]));
      console.log(`${label}: ${WAYS.map((w) => `${names[w]} p50 ${fig(q[w].p50)} ms, p99 ${fig(q[w].p99)} ms`).join('; ')}${tail}`);
      console.log(`${label}: client/bare ${ratios(q.client, q.bare)} (goal <= 1.2x); client/parsed ${ratios(q.client, q.parsed)}; control again/bare ${ratios(q.again, q.bare)}`);
    };
    const pooled = Object.fromEntries(WAYS.map((w) => [w, []]));
    for (let r = 1; r <= ROUNDS; r += 1) {
      const { times, requests } = await round(CALLS);
      for (const w of WAYS) pooled[w].push(...times[w]);
      report(`round ${r}`, times, `; ${requests} of ${CALLS * WAYS.length} calls at the box`);
    }
    if (ROUNDS > 1) report(`all ${ROUNDS} rounds (${CALLS * ROUNDS} calls per way)`, pooled, '');
  } finally {
    await d.stop();
    driver.kill('SIGTERM');
    sim.child.stdin.end();
    await sleep(1000);
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 500 });
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
