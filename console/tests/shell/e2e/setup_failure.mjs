// A failing setup hook ends the console at start-up with the fatal setup text and status 101, writes that
// line to the trace log and stops the adb server that warm-up was still starting.
// Run under: dbus-run-session -- xvfb-run -a node setup_failure.mjs --console <binary>
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './loopback.mjs';

const consoleBinary = process.argv[process.argv.indexOf('--console') + 1];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function listening(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.once('connect', () => {
      c.destroy();
      resolve(true);
    });
    c.once('error', () => resolve(false));
  });
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-setup-'));
const adbPort = await freePort();
const env = {
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: path.join(home, 'data'),
  XDG_CACHE_HOME: path.join(home, 'cache'),
  ADB: '/usr/bin/adb',
  ANDROID_ADB_SERVER_PORT: String(adbPort),
  VORNALE_E2E_SETUP_FAILS: '数据库打不开',
};
// The failing hook starts "adb start-server" and fails at once, as a step after warm-up would.
const child = spawn(consoleBinary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
let stderr = '';
child.stderr.on('data', (d) => (stderr += d));
const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
const run = await new Promise((resolve) => child.on('exit', (status, signal) => resolve({ status, signal })));
clearTimeout(timer);
run.stderr = stderr;
let adbDown = false;
for (let i = 0; i < 50 && !adbDown; i += 1) {
  adbDown = !(await listening(adbPort));
  if (!adbDown) await sleep(200);
}
if (!adbDown) spawnSync('/usr/bin/adb', ['kill-server'], { env, timeout: 10000 });
const logFile = path.join(home, 'data', 'com.vornale.console', 'logs', 'stream-trace.log');
const log = fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '';
fs.rmSync(home, { recursive: true, force: true });

const want = 'Failed to setup app: error encountered during setup hook: 数据库打不开';
const checks = [
  ['exits with status 101', run.status === 101],
  ['writes the fatal setup text', (run.stderr || '').includes(want)],
  ['the adb server is stopped (its port is closed)', adbDown],
  ['adb was stopped on the fatal path', log.includes('adb_stop_for_swap reason=app-exit')],
  ['the fatal line is in the trace log', log.split('\n').includes(want)],
];
let failed = 0;
for (const [name, ok] of checks) {
  if (!ok) failed += 1;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}`);
}
if (failed) console.log(JSON.stringify({ status: run.status, signal: run.signal, log, stderr: (run.stderr || '').slice(-2000) }));
console.log(`${checks.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
