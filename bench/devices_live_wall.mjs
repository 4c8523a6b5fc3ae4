#!/usr/bin/env node
// The devices page's live wall in the console's web view, run by hand under a virtual display (as root, with
// Debian's adb):
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node bench/devices_live_wall.mjs
//       [--console build/console/src/vornale-console] [--boxes 4] [--per-box 4] [--seconds 20]
// Sandboxed instances (720x1280 screens) on simulated boxes, every one on the wall, preview quality "smooth".
// Reports the time from switching "实时预览" on to every tile painted (goal <= 3 s for 16), then over the window:
// media messages the page's relay connection received per tile and second (the frames a tile gets to decode;
// goal >= 25) and the CPU of the web process and the console. (Reading the tiles' pictures back from the page to
// count changes cost the page so much time that it starved the stream: left out.)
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

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'devices-live-bench-'));
const sim = await startSim(path.join(root, 'sim/bin/sim.mjs'), 1800);
const member = await sim.call('POST', '/member', {});
const apiPort = await freePort();
const env = streamingEnv(home, { repo: root, adb: ADB, adbPort: String(await freePort()), member });
const d = new Driver(await freePort(), 120000);
const driverProcess = spawn('WebKitWebDriver', [`--port=${d.port}`], { env, stdio: ['ignore', 'ignore', 'inherit'] });
const page = async (body, ...a) => {
  const r = await d.run(`const B = window.__vornaleBoxes; ${body}`, ...a);
  if (r.err !== undefined) throw new Error(r.err);
  return r.ok;
};

try {
  await sim.call('POST', '/prewarm', { sizes: ['720x1280@30'] });
  const boxes = [];
  for (let i = 0; i < BOXES; i += 1) {
    const b = await sim.call('POST', '/boxes', { apiPort, agent: false, slots: Math.max(12, PER_BOX) });
    for (let slot = 1; slot <= PER_BOX; slot += 1) await sim.call('POST', `/boxes/${b.ip}/instances`, { slot });
    boxes.push(b);
  }
  await openSignedIn(d, CONSOLE);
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
  // Counts the relay's messages from here on.
  await d.exec(`window.__relayMessages = 0; const W = window.WebSocket; window.WebSocket = class extends W {
      constructor(...a) { super(...a); this.addEventListener('message', () => { window.__relayMessages += 1; }); } };`);
  const switchOn = await page(`
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const tiles = () => [...document.querySelectorAll('[data-test=device-card] [data-test=stream-picture]')].filter((c) => c.width > 8).length;
    const t0 = performance.now();
    document.querySelector('[data-test=live-toggle] input').click();
    const end = t0 + 120000;
    while (tiles() < arguments[0] && performance.now() < end) await frame();
    return { ms: performance.now() - t0, painted: tiles() };`, N);
  console.log(`${N} tiles over ${BOXES} boxes: switch-on to every tile painted ${Math.round(switchOn.ms)} ms (${switchOn.painted}/${N} painted; goal <= 3000 ms for 16)`);

  const consolePid = descendants(driverProcess.pid).find((p) => p.comm.startsWith('vornale-consol'))?.pid;
  const webPids = () => descendants(consolePid).filter((p) => p.comm.startsWith('WebKitWebProces')).map((p) => p.pid);
  await sleep(3000);
  const m0 = await d.exec('return window.__relayMessages');
  const c0 = { web: cpuTicks(webPids()), console: cpuTicks([consolePid]) };
  const t0 = Date.now();
  await sleep(SECONDS * 1000);
  const secs = (Date.now() - t0) / 1000;
  const m1 = await d.exec('return window.__relayMessages');
  const c1 = { web: cpuTicks(webPids()), console: cpuTicks([consolePid]) };
  console.log(`over ${secs.toFixed(1)} s (source 30 fps):`);
  console.log(`  relay messages per tile per second: ${((m1 - m0) / N / secs).toFixed(1)}`);
  console.log(`  CPU: web process ${(((c1.web - c0.web) / TICK / secs) * 100).toFixed(0)} %, console ${(((c1.console - c0.console) / TICK / secs) * 100).toFixed(0)} %`);
} catch (e) {
  console.log(`bench failed: ${e && e.stack ? e.stack : e}`);
  process.exitCode = 1;
} finally {
  spawnSync(ADB, ['kill-server'], { env, timeout: 10000 });
  await endRun({ d, driverProcess, sim, home });
}
