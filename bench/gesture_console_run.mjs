// What the gesture benches that drive the real console share: their command line, a percentile, and the console
// signed in under a private home beside the simulator, with agent-only devices on simulated boxes.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from '../console/tests/shell/e2e/loopback.mjs';
import { endRun, openSignedIn, privateHomeEnv, startSim } from '../console/tests/shell/e2e/run_support.mjs';
import { Driver } from '../console/tests/shell/e2e/webdriver_client.mjs';
import { cpuSeconds, descendants } from './process_cpu.mjs';

// CPU seconds used so far by the console and by its web processes (the page's thread is one of theirs).
function cpuOf(driverPid) {
  const procs = descendants(driverPid);
  const sum = (re) => procs.filter((x) => re.test(x.comm)).reduce((n, x) => n + cpuSeconds(x.pid), 0);
  return { console: sum(/vornale/), web: sum(/WebKitWebProc/) };
}

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
export const opt = (name, fallback) => (argv.includes(`--${name}`) ? argv[argv.indexOf(`--${name}`) + 1] : fallback);

export const pct = (v, p) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : 0;
};

// Runs `body` with the console signed in and `boxes` × `perBox` agent-only devices of the given screen; `page`
// runs a page script with `G` (the page's gesture modules) in scope. Everything is stopped and removed after.
export async function withConsole({ name, boxes: boxCount, perBox, screen }, body) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), `${name}-bench-`));
  const sim = await startSim(path.join(root, 'sim/bin/sim.mjs'), 1200);
  const member = await sim.call('POST', '/member', {});
  const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
  const d = new Driver(await freePort(), 300000);
  const driverProcess = spawn(opt('driver', 'WebKitWebDriver'), [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const page = async (script, ...a) => {
    const r = await d.run(`const G = await window.__vornaleGestures(); ${script}`, ...a);
    if (r.err !== undefined) throw new Error(r.err);
    return r.ok;
  };
  try {
    const boxes = [];
    const devices = [];
    for (let b = 0; b < boxCount; b += 1) {
      const box = await sim.call('POST', '/boxes', { apiPort: await freePort() });
      boxes.push(box);
      for (let i = 1; i <= perBox; i += 1) {
        const machine = `d${b}_${i}`;
        await sim.call('POST', `/boxes/${box.ip}/agent/devices`, { name: machine, screen });
        devices.push({ hostIp: box.ip, machine, label: machine });
      }
    }
    await openSignedIn(d, path.resolve(opt('console', path.join(root, 'build/console/src/vornale-console'))));
    await body({ sim, boxes, devices, page, d, cpu: () => cpuOf(driverProcess.pid) });
  } catch (e) {
    console.error(e);
    process.exitCode = 1;
  } finally {
    await endRun({ d, driverProcess, sim, home });
  }
}
