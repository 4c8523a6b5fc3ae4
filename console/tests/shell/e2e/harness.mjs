// What every end-to-end script shares: its "--name value" arguments, the pass/fail tally, and the isolated
// environment (a scratch home with its XDG folders) the console runs in.
import fs from 'node:fs';
import path from 'node:path';

export const cliArgs = (argv = process.argv.slice(2)) =>
  Object.fromEntries(argv.reduce((acc, v, i, all) => (v.startsWith('--') ? [...acc, [v.slice(2), all[i + 1]]] : acc), []));

export function tally() {
  const t = { passed: 0, failed: 0 };
  t.check = (name, ok, detail) => {
    if (ok) t.passed += 1;
    else t.failed += 1;
    console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : ' :: ' + JSON.stringify(detail)}`);
  };
  return t;
}

export function isolatedEnv(home) {
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_RUNTIME_DIR: path.join(home, 'runtime'),
  };
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  return env;
}

// Ends a run: the driver session and process, the simulator and the scratch home go; the tally decides the exit.
export async function endRun(results, { driver, driverProcess, sim, home }) {
  await driver.stop();
  driverProcess.kill('SIGTERM');
  sim.child.stdin.end();
  fs.rmSync(home, { recursive: true, force: true });
  console.log(`${results.passed} passed, ${results.failed} failed`);
  process.exit(results.failed === 0 && results.passed > 0 ? 0 : 1);
}
