#!/usr/bin/env node
// The proxies page and the seat renewal page in the console's web view, run by hand under a virtual display with a
// private keyring:
//   dbus-run-session -- xvfb-run -a node bench/proxies_and_seats.mjs [--console build/console/src/vornale-console]
//                                                                     [--lines 10000] [--boxes 50] [--runs 5]
//                                                                     [--no-proxies] [--no-renewal] [--rows-only]
// Proxies: the lines are seeded straight into the keyring and the database; reports the time from opening the
// page to the painted table, the time of `list_vpc` alone (its keyring reads) and its share of the opening, and the
// latency from a filter keystroke to the painted table (goals <= 1.5 s and <= 100 ms). --rows-only seeds the lines
// without keyring entries (they list with blank passwords): `list_vpc` then reads no keyring, and the opening is
// almost all the page's own work.
// Renewal: simulated boxes of 24 seats each, all known to the simulated vendor; reports the time from opening the
// page to the first painted grid after the sync, from the sync's end to that paint, and the script time of each
// tick of the page's one-second clock, its own re-render included (goal <= 5 ms).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from '../console/tests/shell/e2e/loopback.mjs';
import { endRun, filesUnder, privateHomeEnv, secretServiceFor, startSim } from '../console/tests/shell/e2e/run_support.mjs';
import { Driver, sleep } from '../console/tests/shell/e2e/webdriver_client.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => (argv.includes(`--${name}`) ? argv[argv.indexOf(`--${name}`) + 1] : fallback);
const CONSOLE = path.resolve(opt('console', path.join(root, 'build/console/src/vornale-console')));
const LINES = Number(opt('lines', '10000'));
const BOXES = Number(opt('boxes', '50'));
const RUNS = Number(opt('runs', '5'));
const SEATS = 24;

const pick = (list, q) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(q * list.length))];
const ms = (v) => `${v.toFixed(1)} ms`;
const summary = (list) => `median ${ms(pick(list, 0.5))}, max ${ms(Math.max(...list))} (${list.length} samples)`;

// In-page: resolves once `ready()` holds, after the frame that shows it; the time since `t0`.
const PAINTED = `
  const painted = (t0, ready) => new Promise((resolve) => {
    const shown = () => setTimeout(() => resolve(performance.now() - t0), 0); // after the frame's paint
    const tick = () => (ready() ? requestAnimationFrame(shown) : requestAnimationFrame(tick));
    tick();
  });`;

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'proxies-seats-bench-'));
const sim = await startSim(path.join(root, 'sim/bin/sim.mjs'), 1800);
const member = await sim.call('POST', '/member', {});
const vendor = await sim.call('POST', '/vendor', {});
const env = privateHomeEnv(home, {
  VORNALE_MEMBER_BASE: member.base,
  VORNALE_VENDOR_BASE: vendor.httpsBase,
  SSL_CERT_FILE: member.caFile,
  TZ: 'Asia/Shanghai',
});
const bareBus = await secretServiceFor(env, home, false);
const d = new Driver(await freePort(), 600000);
const driverProcess = spawn('WebKitWebDriver', [`--port=${d.port}`], { env, stdio: ['ignore', 'ignore', 'inherit'] });
const invoke = async (cmd, a = {}) => {
  const r = await d.run('return await window.__VORNALE__.core.invoke(arguments[0], arguments[1]);', cmd, a);
  if (r.err !== undefined) throw new Error(r.err);
  return r.ok;
};
const go = (h) => d.exec('location.hash = arguments[0]', h);
const timed = async (body, ...a) => {
  const r = await d.run(`${PAINTED}\n${body}`, ...a);
  if (r.err !== undefined) throw new Error(r.err);
  return r.ok;
};

async function signIn() {
  await d.waitFor('the sign-in page', async () => (await d.exec('return location.hash')).startsWith('#/auth/login'), 30000);
  await d.waitFor('the start screen to leave', async () => d.exec(`return !document.getElementById('startup')`), 30000);
  await d.type('input[data-test=target]', '13800138000');
  await d.type('input[data-test=password]', 'secret1');
  await d.click('button[data-test=login]');
  await d.waitFor('signed in', async () => !(await d.exec('return location.hash')).startsWith('#/auth/login'), 30000);
  await d
    .waitFor('the settings hint', async () => d.exec(`const b = document.querySelector('button[data-test=setting-guide-ok]'); return !!b && b.offsetParent !== null`), 5000)
    .then(() => d.click('button[data-test=setting-guide-ok]'), () => undefined);
}

// The lines go straight into the session's keyring and the console's database (bench/seed_proxy_lines.py): stored
// through the console, one keyring write each, 10,000 lines take far longer than the run.
async function proxies() {
  const db = filesUnder(home).find((f) => path.basename(f) === 'pelloro-console.sqlite3');
  if (!db) throw new Error('the console database was not found under the private home');
  const seeded = spawnSync('/usr/bin/python3', [path.join(root, 'bench/seed_proxy_lines.py'), '--db', db, '--lines', String(LINES), ...(argv.includes('--rows-only') ? ['--rows-only'] : [])], { env, encoding: 'utf8' });
  if (seeded.status !== 0) throw new Error(`seeding failed: ${seeded.stderr}`);
  console.log(seeded.stdout.trim());
  // One listing before the runs: fails the bench at once when the console cannot list the lines.
  const first = await timed(`const t0 = performance.now(); const list = await window.__VORNALE__.core.invoke('list_vpc', { groupId: null });
    return { ms: performance.now() - t0, n: list.length };`);
  console.log(`first list_vpc: ${first.n} lines in ${ms(first.ms)}`);
  const opens = [];
  const owns = [];
  const lists = [];
  const keys = [];
  const scripts = [];
  for (let run = 0; run < RUNS; run += 1) {
    await go('#/cloud/settings');
    await d.waitFor('another page', async () => d.exec(`return !document.querySelector('[data-test=vpc-page]')`), 15000);
    await sleep(500);
    // The page marks its wait for the lists (vpc-lists-asked, vpc-lists-answered): the opening less that wait is the
    // page's own part, whatever the keyring's time on this run.
    const opened = await timed(`performance.clearMarks(); const t0 = performance.now(); location.hash = '#/cloud/vpc';
        const open = await painted(t0, () => document.querySelectorAll('.el-table-v2__row').length > 0 && !document.querySelector('[data-test=vpc-table] .el-loading-mask'));
        const at = (name) => performance.getEntriesByName(name, 'mark').pop()?.startTime ?? NaN;
        return { open, wait: at('vpc-lists-answered') - at('vpc-lists-asked') };`);
    opens.push(opened.open);
    owns.push(opened.open - opened.wait);
    lists.push(await timed(`const t0 = performance.now(); await window.__VORNALE__.core.invoke('list_vpc', { groupId: null }); return performance.now() - t0;`));
    // Keystrokes narrowing the IP filter, then clearing it; each is timed to the frame that shows its rows.
    // The script part ends after the re-render the keystroke queued (a microtask queued behind it).
    for (const value of ['1', '10', '10.', '10.0', '10.0.1', '10.0.12', '']) {
      const k = await timed(`const input = document.querySelector('input[data-test=filter-ip]');
          const t0 = performance.now(); input.value = arguments[0]; input.dispatchEvent(new Event('input', { bubbles: true }));
          await new Promise((r) => queueMicrotask(r));
          const script = performance.now() - t0;
          return { paint: await painted(t0, () => true), script };`, value);
      keys.push(k.paint);
      scripts.push(k.script);
    }
    console.log(`run ${run + 1}: open ${ms(opens[run])} (own part ${ms(owns[run])}), list_vpc ${ms(lists[run])}, keystrokes ${keys.slice(-7).map(ms).join(' ')} (script ${scripts.slice(-7).map(ms).join(' ')})`);
  }
  const share = opens.map((o, i) => lists[i] / o);
  console.log(`proxies, ${LINES} lines: open to painted table ${summary(opens)} (goal <= 1500 ms)`);
  console.log(`  list_vpc alone ${summary(lists)}; share of the opening: median ${(pick(share, 0.5) * 100).toFixed(0)} %`);
  console.log(`  the page's own part (the opening less its wait for the lists) ${summary(owns)}`);
  console.log(`  filter keystroke to painted table ${summary(keys)} (goal <= 100 ms); its script part ${summary(scripts)}`);
}

async function renewal() {
  const apiPort = await freePort();
  const boxes = [];
  for (let i = 0; i < BOXES; i += 1) boxes.push(await sim.call('POST', '/boxes', { apiPort, agent: false, model: 'p1xyz-2' }));
  const now = Date.now();
  const stamp = (days) => new Date(now + days * 86400000).toISOString().slice(0, 19).replace('T', ' ');
  const child = (b) =>
    Object.fromEntries(Array.from({ length: SEATS - 2 }, (_, k) => [k + 1, { state: k % 5 === 0 ? 1 : 0, extime: stamp(k % 5 === 0 ? 2 : 40 + k), utime: 86400 * (k % 5 === 0 ? 2 : 40 + k) }]));
  await sim.call('POST', '/vendor/account', {
    reset: true,
    users: [{ uname: 'bench', password: 'bench-pw', sms: false, score: '1' }],
    packages: [{ id: '7', name: '月卡', day: '30', price: '19.9', des: '', state: '1', sort: '1' }],
    boxes: boxes.map((b, i) => ({ rabbet: b.deviceId, snum: `S${i}`, notes: '', child: child(b) })),
  });
  await d.run(
    'await window.__vornaleBoxes.cloud().replaceHosts(arguments[0]);',
    boxes.map((b) => ({ id: b.deviceId, name: `box-${b.ip}`, ip: b.ip, port: apiPort, deviceId: b.deviceId })),
  );
  await go('#/cloud/renew');
  await d.waitFor('the renewal page', async () => d.exec(`return !!document.querySelector('[data-test=account-card]')`), 15000);
  await d.type('input[data-test=qlm-uname]', 'bench');
  await d.type('input[data-test=qlm-pwd]', 'bench-pw');
  await d.click('[data-test=qlm-save]');
  const total = BOXES * SEATS;
  await d.waitFor('the seats', async () => d.exec(`return document.querySelectorAll('.seat').length === arguments[0]`, total), 120000);

  const opens = [];
  const afterSync = [];
  const ticks = [];
  for (let run = 0; run < RUNS; run += 1) {
    await go('#/cloud/tasks');
    await d.waitFor('another page', async () => d.exec(`return !document.querySelector('[data-test=renew-page]')`), 15000);
    await sleep(500);
    // The page's one-second clock is made while it mounts: its ticks are timed with the re-render they cause.
    const r = await timed(`
      const R = window.__vornaleBoxes.renew();
      const real = window.setInterval;
      window.__renewTicks = [];
      window.setInterval = (fn, delay, ...rest) =>
        delay === 1000
          ? real(() => { const t = performance.now(); fn(...rest); queueMicrotask(() => window.__renewTicks.push(performance.now() - t)); }, delay)
          : real(fn, delay, ...rest);
      const since = R.lastSyncAt;
      const t0 = performance.now();
      let syncedAt = 0;
      location.hash = '#/cloud/renew';
      const open = await painted(t0, () => {
        if (R.lastSyncAt === since) return false;
        syncedAt = syncedAt || performance.now();
        return document.querySelectorAll('.seat').length === arguments[0];
      });
      window.setInterval = real;
      return { open, afterSync: t0 + open - syncedAt };`, total);
    opens.push(r.open);
    afterSync.push(r.afterSync);
    await sleep(10500);
    ticks.push(...(await d.exec('return window.__renewTicks')));
  }
  console.log(`renewal, ${BOXES} boxes x ${SEATS} seats: open to the grid painted after the sync ${summary(opens)}`);
  console.log(`  the sync's end to that paint ${summary(afterSync)}`);
  console.log(`  script time per clock tick ${summary(ticks)} (goal <= 5 ms)`);
}

try {
  await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
  await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } });
  // Listing thousands of keyring lines may take longer than a script's default 30 s.
  await d.wd('POST', '/timeouts', { script: 600000 });
  await signIn();
  if (!argv.includes('--no-proxies')) await proxies();
  if (!argv.includes('--no-renewal')) await renewal();
} catch (e) {
  console.error(e);
  process.exitCode = 1;
} finally {
  await endRun({ d, driverProcess, sim, bareBus, home });
}
