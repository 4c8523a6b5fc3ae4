#!/usr/bin/env node
// The web process's CPU while the dashboard of the real console sits idle with many boxes (no upgrade, no
// dialog), and what the page keeps running meanwhile: CSS animations and transitions, and the share each suspect
// costs, measured by pausing every animation for a while. Run by hand under a virtual display:
//   dbus-run-session -- xvfb-run -a node bench/dashboard_idle_cpu.mjs [--console build/console/src/vornale-console]
//       [--boxes 60] [--seconds 5]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { lifecyclePage } from '../console/tests/shell/e2e/lifecycle_page.mjs';
import { freePort } from '../console/tests/shell/e2e/loopback.mjs';
import { endRun, privateHomeEnv, startSim } from '../console/tests/shell/e2e/run_support.mjs';
import { Driver, sleep } from '../console/tests/shell/e2e/webdriver_client.mjs';
import { cpuSeconds, descendants } from './process_cpu.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => (argv.includes(`--${name}`) ? argv[argv.indexOf(`--${name}`) + 1] : fallback);
const CONSOLE = path.resolve(opt('console', path.join(root, 'build/console/src/vornale-console')));
const BOXES = Number(opt('boxes', '60'));
const SECONDS = Number(opt('seconds', '5'));
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-idle-bench-'));
const sim = await startSim(path.join(root, 'sim/bin/sim.mjs'), 1200);
const member = await sim.call('POST', '/member', {});
const apiPort = await freePort();
const boxes = [];
for (let b = 0; b < BOXES; b += 1) boxes.push(await sim.call('POST', '/boxes', { apiPort, agent: false }));
const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
const d = new Driver(await freePort(), 120000);
const driverProcess = spawn('WebKitWebDriver', [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
const p = lifecyclePage(d, () => null);
const { js, page } = p;

async function listAnimations(label) {
  const running = await js(`const m = new Map();
    for (const a of document.getAnimations()) {
      const t = a.effect && a.effect.target; const el = t && (t.closest ? t : t.parentElement);
      const k = (a.animationName || a.transitionProperty || a.constructor.name) + ' on ' + (el ? (el.tagName + '.' + String(el.className && el.className.baseVal !== undefined ? el.className.baseVal : el.className).split(' ').join('.')) : '?')
        + (el && !el.getClientRects().length ? ' (not drawn)' : '');
      m.set(k, (m.get(k) || 0) + 1);
    }
    return [...m.entries()];`);
  console.log(`animations running (${label}): ${running.length ? '' : 'none'}`);
  for (const [k, n] of running) console.log(`  ${n} × ${k}`);
}

// Share of one core the web process and the console use over the next few seconds.
async function share(label) {
  const procs = descendants(driverProcess.pid);
  const web = procs.filter((x) => /WebKitWebProc/.test(x.comm));
  const con = procs.find((x) => /vornale/.test(x.comm));
  const w0 = web.reduce((n, x) => n + cpuSeconds(x.pid), 0);
  const c0 = con ? cpuSeconds(con.pid) : 0;
  await sleep(SECONDS * 1000);
  const w = (web.reduce((n, x) => n + cpuSeconds(x.pid), 0) - w0) / SECONDS;
  const c = ((con ? cpuSeconds(con.pid) : 0) - c0) / SECONDS;
  console.log(`${label}: web process ${(100 * w).toFixed(1)} %, console ${(100 * c).toFixed(1)} % of one core`);
}

try {
  await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
  await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } });
  await p.signIn('13800138000');
  await page(`await B.cloud().replaceHosts(arguments[0]);`, boxes.map((b, i) => ({ id: b.deviceId, name: `box-${i + 1}`, ip: b.ip, port: apiPort, deviceId: b.deviceId })));
  await js(`location.hash = '#/cloud/dashboard'`);
  await d.waitFor('the dashboard', async () => js(`return !!document.querySelector('[data-test=dash-select-all]') || null`), 30000);
  await sleep(5000);
  await listAnimations('idle dashboard');
  await share('idle dashboard');
  await share('idle dashboard, again');
  await js(`const s = document.createElement('style'); s.id = '__no_anim'; s.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; }'; document.head.appendChild(s);`);
  await share('idle dashboard, every animation removed');
  await js(`document.getElementById('__no_anim').remove()`);
  // The devices page stays alive behind its tab: its box-list poll is the other suspect.
  await js(`${p.store('cloud')}.stopPolling()`);
  await sleep(2500);
  await share('idle dashboard, the devices page\'s poll stopped');
  await js(`${p.store('cloud')}.startPolling()`);
  await sleep(2500);
  await share('idle dashboard, the poll started again');
  await js(`document.querySelector('[data-test=dash-select-all]').click()`);
  await js(`document.querySelector('[data-test=dash-upgrade]').click()`);
  await d.waitFor('the question', async () => js(`return [...document.querySelectorAll('.el-message-box')].some((m) => m.offsetParent) || null`), 15000);
  await sleep(1000);
  await listAnimations('upgrade question open');
  await share('idle dashboard with the upgrade question open');
  await share('idle dashboard with the upgrade question open, again');
  await js(`const s = document.createElement('style'); s.id = '__no_anim'; s.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; }'; document.head.appendChild(s);`);
  await share('upgrade question open, every animation removed');
  console.log(`load average: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
} finally {
  await endRun({ d, driverProcess, sim, home });
}
