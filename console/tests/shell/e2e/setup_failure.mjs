// A failing setup hook ends the console at start-up with the fatal setup text and status 101.
// Run under: dbus-run-session -- xvfb-run -a node setup_failure.mjs --console <binary>
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const consoleBinary = process.argv[process.argv.indexOf('--console') + 1];
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-setup-'));
const run = spawnSync(consoleBinary, [], {
  env: {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    VORNALE_E2E_SETUP_FAILS: '数据库打不开',
  },
  encoding: 'utf8',
  timeout: 60000,
});
fs.rmSync(home, { recursive: true, force: true });
const want = 'Failed to setup app: error encountered during setup hook: 数据库打不开';
const checks = [
  ['exits with status 101', run.status === 101],
  ['writes the fatal setup text', (run.stderr || '').includes(want)],
];
let failed = 0;
for (const [name, ok] of checks) {
  if (!ok) failed += 1;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}`);
}
if (failed) console.log(JSON.stringify({ status: run.status, signal: run.signal, stderr: (run.stderr || '').slice(-2000) }));
console.log(`${checks.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
