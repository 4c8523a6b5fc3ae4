#!/usr/bin/env node
// First paint of the console's interface, run by hand under a virtual display:
//   dbus-run-session -- xvfb-run -a node bench/ui_first_paint.mjs [--console build/console/src/vornale-console] [--runs 10]
// Each run starts the console cold (fresh HOME) through WebKitWebDriver and reads the start screen's first
// contentful paint (the web view's floor), the router-ready mark and the sign-in form's interactive mark; prints
// the median and p90 of each.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from '../console/tests/shell/e2e/loopback.mjs';
import { Driver } from '../console/tests/shell/e2e/webdriver_client.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => (argv.includes(`--${name}`) ? argv[argv.indexOf(`--${name}`) + 1] : fallback);
const CONSOLE = path.resolve(opt('console', path.join(root, 'build/console/src/vornale-console')));
const RUNS = Number(opt('runs', '10'));

const samples = { fcp: [], routerReady: [], loginInteractive: [] };
// The web view's processes may still write their caches into a run's HOME for a moment after the session ends.
const leftovers = [];
async function removeLeftovers(tries = 1) {
  for (let t = 0; t < tries && leftovers.length; t += 1) {
    for (const dir of leftovers.splice(0)) {
      try {
        fs.rmSync(dir, { recursive: true, force: true });
      } catch {
        leftovers.push(dir);
      }
    }
    if (leftovers.length) await new Promise((r) => setTimeout(r, 500));
  }
}
for (let i = 0; i < RUNS; i += 1) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ui-first-paint-'));
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'd'), XDG_CACHE_HOME: path.join(home, 'c'), XDG_CONFIG_HOME: path.join(home, 'f') };
  const d = new Driver(await freePort());
  const driver = spawn('WebKitWebDriver', [`--port=${d.port}`], { env, stdio: 'ignore' });
  try {
    await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
    await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } });
    const t = await d.waitFor('the marks', () =>
      d.exec(`const at = (n) => (performance.getEntriesByName(n)[0] || {}).startTime;
        const v = { fcp: at('first-contentful-paint'), routerReady: at('vornale-router-ready'), loginInteractive: at('vornale-login-interactive') };
        return v.fcp && v.routerReady && v.loginInteractive ? v : null;`),
    );
    for (const k of Object.keys(samples)) samples[k].push(t[k]);
  } finally {
    await d.stop();
    driver.kill('SIGTERM');
    leftovers.push(home);
    await removeLeftovers();
  }
}
await removeLeftovers(20);
const pick = (list, q) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(q * list.length))];
for (const [k, list] of Object.entries(samples)) {
  console.log(`${k}: median ${pick(list, 0.5).toFixed(0)} ms, p90 ${pick(list, 0.9).toFixed(0)} ms (${list.length} runs)`);
}
