// The simulator as a child process with its control API, and the isolated environment the console runs in,
// shared by the end-to-end scripts.
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { isolatedEnv } from './harness.mjs';

export async function startSim(simPath) {
  const child = spawn(process.execPath, [path.resolve(simPath), '--control-port', '0', '--stdin-lifeline', '--max-lifetime', '600'], {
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

// The console's folders under a scratch home, the member service of the simulator, and no proxies.
export function consoleEnv(home, member) {
  const env = { ...isolatedEnv(home), VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile };
  for (const v of ['http_proxy', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) delete env[v];
  return env;
}
