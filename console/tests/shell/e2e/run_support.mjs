// What every end-to-end script shares: its command line, its pass/fail tally and the simulator's control API.
import { spawn, spawnSync } from 'node:child_process';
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

// Closes the simulator's lifeline and waits for it to stop (killing it after 15 s).
export function stopSim(sim) {
  sim.child.stdin.end();
  return new Promise((r) => {
    sim.child.once('exit', r);
    setTimeout(() => {
      sim.child.kill('SIGKILL');
      r();
    }, 15000);
  });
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

// The private-home environment of a run that streams instances: Debian's adb on its own server port, the screen
// server and input-method packages of the source tree, the stream trace under the home, the simulated member service.
export function streamingEnv(home, { repo, adb, adbPort, member }) {
  return privateHomeEnv(home, {
    ADB: adb,
    ANDROID_ADB_SERVER_PORT: adbPort,
    SCRCPY_SERVER_JAR: path.join(repo, 'console/resources/scrcpy-v4.1/scrcpy-server'),
    VORNALE_IME_APK: path.join(repo, 'console/resources/adb-ime/vornale-ime.apk'),
    VORNALE_MEMBER_BASE: member.base,
    VORNALE_STREAM_TRACE_DIR: path.join(home, 'trace'),
    SSL_CERT_FILE: member.caFile,
  });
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

// The Secret Service of a run: an unlocked gnome-keyring on this run's session bus (its variables go into env),
// or with `none` a bare bus where nothing answers. Returns the bare bus's daemon to stop, if any.
export async function secretServiceFor(env, home, none) {
  if (none) {
    const bus = await startBareBus(home);
    env.DBUS_SESSION_BUS_ADDRESS = bus.address;
    return bus.child;
  }
  const keyring = spawnSync('sh', ['-c', 'printf x | gnome-keyring-daemon --unlock --components=secrets'], { env, encoding: 'utf8' });
  for (const line of keyring.stdout.split('\n')) {
    const eq = line.indexOf('=');
    if (eq > 0) env[line.slice(0, eq)] = line.slice(eq + 1);
  }
  return null;
}

// Every file below a folder (none when it is missing).
export function filesUnder(dir) {
  if (!fs.existsSync(dir)) return [];
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...filesUnder(p));
    else out.push(p);
  }
  return out;
}

// The web process may still be writing its shader cache into the private home as it goes: a leftover home is
// reported, not a failure of the run.
export async function removeHome(home) {
  for (let i = 0; ; i += 1) {
    try {
      fs.rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
      return;
    } catch (e) {
      if (i >= 5) {
        console.log(`could not remove ${home}: ${e.message}`);
        return;
      }
      await new Promise((r) => setTimeout(r, 1000));
    }
  }
}

// The end of a run that broke off: the failure and what the window showed then (into `out`, when given).
export async function reportBreak(check, d, out, name, e) {
  check('run', false, String(e && e.stack ? e.stack : e));
  const shot = await d.screenshot().catch(() => null);
  if (shot && out) fs.writeFileSync(path.join(out, `${name}_failure.png`), Buffer.from(shot, 'base64'));
}

// Stops the browser session, its driver, the simulator and any bare bus, then removes the private home.
// A keyring daemon ends with this run's session bus.
export async function endRun({ d, driverProcess, sim, bareBus, home }) {
  await d.stop().catch(() => undefined);
  const gone = new Promise((r) => (driverProcess.exitCode !== null ? r() : driverProcess.once('exit', r)));
  driverProcess.kill('SIGTERM');
  await Promise.race([gone, new Promise((r) => setTimeout(r, 5000))]);
  sim.child.stdin.end();
  bareBus?.kill();
  await removeHome(home);
}

// The console started under the driver and signed in to the simulated member service, with the first-run
// settings hint dismissed.
export async function openSignedIn(d, consolePath) {
  const hash = () => d.exec('return location.hash');
  await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
  await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: consolePath, args: ['--automation'] } } });
  await d.waitFor('the sign-in page', async () => (await hash()).startsWith('#/auth/login'), 30000);
  await d.waitFor('the start screen to leave', async () => d.exec(`return !document.getElementById('startup')`), 15000);
  await d.type('input[data-test=target]', '13800138000');
  await d.type('input[data-test=password]', 'secret1');
  await d.click('button[data-test=login]');
  await d.waitFor('signed in', async () => !(await hash()).startsWith('#/auth/login'), 15000);
  const hint = `const e = document.querySelector('button[data-test=setting-guide-ok]'); return !!e && e.offsetParent !== null`;
  await d.waitFor('the settings hint', async () => d.exec(hint), 5000).then(() => d.click('button[data-test=setting-guide-ok]'), () => undefined);
}
