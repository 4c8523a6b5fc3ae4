// What the profile benches share: their options, a profile heavy with environment rows, and the console under
// WebKitWebDriver signed in to the simulated member service with a private HOME (loopback only).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from '../../console/tests/shell/e2e/loopback.mjs';
import { endRun, openSignedIn, privateHomeEnv, startSim } from '../../console/tests/shell/e2e/run_support.mjs';
import { Driver } from '../../console/tests/shell/e2e/webdriver_client.mjs';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// "--name value" from the command line, else the fallback.
export function option(name, fallback) {
  const argv = process.argv.slice(2);
  return argv.includes(`--${name}`) ? argv[argv.indexOf(`--${name}`) + 1] : fallback;
}

/** A profile of about `bytes` bytes, nearly all of it environment rows. */
export function envHeavy(bytes) {
  const env = [];
  let size = 0;
  for (let i = 0; size < bytes; i += 1) {
    const row = `{"name":"ro.vendor.prop.${i}","value":"value-${i}-${'x'.repeat(40)}"}`;
    env.push(row);
    size += row.length + 2;
  }
  return `{"imei":"352981470000014","serialno":"R58N1","iccid":89860012345678901234,"env":[\n${env.join(',\n')}\n],"sensors":[],"cpuinfo":"","systemapps":[]}`;
}

/** The signed-in console: the driver, page helpers, the simulator, the library's SQLite file and `end`. */
export async function consoleSession(consolePath, prefix) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const sim = await startSim(path.join(root, 'sim/bin/sim.mjs'), 1800);
  const member = await sim.call('POST', '/member', {});
  const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
  const d = new Driver(await freePort(), 120000);
  const driverProcess = spawn('WebKitWebDriver', [`--port=${d.port}`], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  const end = () => endRun({ d, driverProcess, sim, home });
  const js = (body, ...a) => d.exec(body, ...a);
  const run = async (body, ...a) => {
    const r = await d.run(body, ...a);
    if (r.err !== undefined) throw new Error(r.err);
    return r.ok;
  };
  const invoke = (cmd, a = {}) => run('return await window.__VORNALE__.core.invoke(arguments[0], arguments[1]);', cmd, a);
  try {
    await openSignedIn(d, consolePath);
    const storageRoot = (await invoke('profile_get_config')).storageRoot;
    await invoke('profile_list', { query: { bucket: 'all', pageSize: 1 } });
    const db = path.join(storageRoot, 'realprofile.sqlite3');
    // Rows written straight into the library's file (its schema exists once the library was listed).
    const sql = (statement) => {
      const r = spawnSync('sqlite3', [db, statement], { encoding: 'utf8' });
      if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
    };
    return { d, js, run, invoke, sim, sql, driverProcess, end };
  } catch (e) {
    await end();
    throw e;
  }
}
