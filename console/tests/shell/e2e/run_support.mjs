// What every end-to-end script shares: its command line, its pass/fail tally and the simulator's control API.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

// "--name value" pairs.
export const cliArgs = (argv = process.argv.slice(2)) =>
  Object.fromEntries(argv.reduce((acc, v, i, all) => (v.startsWith('--') ? [...acc, [v.slice(2), all[i + 1]]] : acc), []));

export class Tally {
  passed = 0;
  failed = 0;
  check = (name, ok, detail) => {
    if (ok) this.passed += 1;
    else this.failed += 1;
    console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : ' :: ' + JSON.stringify(detail)}`);
  };
  // Prints the counts; the exit code says whether anything ran and nothing failed.
  finish() {
    console.log(`${this.passed} passed, ${this.failed} failed`);
    process.exit(this.failed === 0 && this.passed > 0 ? 0 : 1);
  }
}

// The simulator (sim/bin/sim.mjs) with its control API; it stops when its standard input closes.
export async function startSim(simPath, maxLifetime = 600) {
  const child = spawn(process.execPath, [simPath, '--control-port', '0', '--stdin-lifeline', '--max-lifetime', String(maxLifetime)], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    rl.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`sim exited ${code}`)));
  });
  const control = JSON.parse(line).control;
  const call = async (method, p, body) => {
    const res = await fetch(control + p, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${p}: ${JSON.stringify(json)}`);
    return json;
  };
  return { child, call };
}

// The console's environment under a private home: its own data, cache, config and runtime folders, no proxies.
export function privateHomeEnv(home, extra = {}) {
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_RUNTIME_DIR: path.join(home, 'runtime'),
    ...extra,
  };
  for (const v of ['http_proxy', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) delete env[v];
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  return env;
}

// A private session bus that can activate no service, so no Secret Service ever answers on it (the desktop
// itself still gets a bus). Returns its address and the daemon to stop.
export async function startBareBus(home) {
  const dir = path.join(home, 'bare-bus');
  fs.mkdirSync(path.join(dir, 'services'), { recursive: true });
  const config = path.join(dir, 'session.conf');
  fs.writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${dir}</listen>
  <servicedir>${path.join(dir, 'services')}</servicedir>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
`,
  );
  const child = spawn('dbus-daemon', ['--config-file', config, '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const address = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`dbus-daemon exited ${code}`)));
  });
  return { address, child };
}
