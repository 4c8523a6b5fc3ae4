#!/usr/bin/env node
// The box list through the interface's box client beside a bare call of the console's HTTP relay for the same
// GET, in the real console against one simulated box with 24 instances; run by hand under a virtual display:
//   dbus-run-session -- xvfb-run -a node bench/box_list_client.mjs [--console build/console/src/vornale-console]
//       [--calls 1000] [--inflight 8] [--rounds 2]
// Four ways (bare relay, bare relay + JSON.parse, the fetch-compatible relay layer, the box client) take turns in
// slices of 100 calls. Each worker keeps one call in flight with a timeout of its own: the client shares an
// in-flight GET only between calls with the same URL and timeout, so every call reaches the box on every side.
// Prints p50 and p99 of each way per round, the client's ratios, and the box's count of GET /android per way.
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
const SLICE = 100;

// Runs `calls` requests, `inflight` at a time, in the page; `side` is "client", "bare" or "parsed" (the bare call
// with its body parsed as JSON, the least any client does with a list) or "fetch" (the relay's fetch-compatible
// layer that the client sits on, body parsed). Returns each call's milliseconds.
const PASS = `const [side, host, calls, inflight] = arguments;
  const B = window.__vornaleBoxes;
  const base = 'http://' + host.ip + ':' + host.port;
  const bare = (worker) => window.__VORNALE__.core.invoke('proxy_http', { request: { baseUrl: base, method: 'GET', path: '/android',
    json: null, form: null, text: null, timeoutMs: 10000 + worker, headers: null } });
  const one = (worker) => side === 'client'
    ? B.boxApi.list(host, { timeoutMs: 10000 + worker })
    : side === 'parsed' ? bare(worker).then((r) => JSON.parse(r.text).data)
    : side === 'fetch' ? window.__vornaleAutomation.proxyFetch(base + '/android', { timeoutMs: 10000 + worker }).then((r) => r.text()).then((t) => JSON.parse(t).data)
    : bare(worker);
  const times = [];
  let next = 0;
  await Promise.all(Array.from({ length: inflight }, async (_, worker) => {
    while (next < calls) {
      next += 1;
      const t0 = performance.now();
      await one(worker);
      times.push(performance.now() - t0);
    }
  }));
  return times;`;

const pick = (list, q) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(q * list.length))];

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'box-list-bench-'));
  const sim = await startSim(path.join(root, 'sim/bin/sim.mjs'), 1200);
  const apiPort = await freePort();
  const box = await sim.call('POST', '/boxes', { apiPort, agent: false, model: 'p1-sim' });
  const instances = Array.from({ length: 24 }, (_, i) => ({ name: `slot${i + 1}`, indexNum: i + 1 }));
  await sim.call('POST', `/boxes/${box.ip}/android`, { op: 'add', instances });
  // The box keeps the last few thousand requests: count those of one pass by their time.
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
    const pass = async (side, calls) => {
      const from = Date.now();
      const r = await d.run(PASS, side, host, calls, INFLIGHT);
      if (r.err !== undefined) throw new Error(`${side}: ${r.err}`);
      return { times: r.ok, requests: await lists(from, Date.now()) };
    };
    // Warm both paths (connections, the page's code) before measuring.
    for (const side of ['bare', 'parsed', 'fetch', 'client']) await pass(side, 100);
    console.log(`GET /android with 24 instances, ${CALLS} calls at ${INFLIGHT} in flight`);
    for (let round = 1; round <= ROUNDS; round += 1) {
      // The sides take turns in slices of 100 calls, so a machine whose load drifts weighs on all of them alike.
      const sides = { bare: { times: [], requests: 0 }, parsed: { times: [], requests: 0 }, fetch: { times: [], requests: 0 }, client: { times: [], requests: 0 } };
      for (let done = 0; done < CALLS; done += SLICE) {
        for (const [side, acc] of Object.entries(sides)) {
          const p = await pass(side, Math.min(SLICE, CALLS - done));
          acc.times.push(...p.times);
          acc.requests += p.requests;
        }
      }
      const { bare, parsed, fetch: fetched, client } = sides;
      const row = (name, p) => `${name} p50 ${pick(p.times, 0.5).toFixed(2)} ms, p99 ${pick(p.times, 0.99).toFixed(2)} ms (${p.requests} at the box)`;
      console.log(`round ${round}: ${row('bare proxy_http', bare)}; ${row('bare + JSON.parse', parsed)}; ${row('proxyFetch + parse', fetched)}; ${row('box client', client)}`);
      const r50 = pick(client.times, 0.5) / pick(bare.times, 0.5);
      const r99 = pick(client.times, 0.99) / pick(bare.times, 0.99);
      const q50 = pick(client.times, 0.5) / pick(parsed.times, 0.5);
      const q99 = pick(client.times, 0.99) / pick(parsed.times, 0.99);
      console.log(`round ${round}: client/bare p50 ${r50.toFixed(2)}x, p99 ${r99.toFixed(2)}x (goal <= 1.2x); client/parsed p50 ${q50.toFixed(2)}x, p99 ${q99.toFixed(2)}x`);
    }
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
