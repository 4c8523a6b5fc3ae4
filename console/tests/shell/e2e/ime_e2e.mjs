// Keyboard input through the page: the real console's window calls ime_deploy, ime_send_text and
// ime_send_text_many on simulated instances (sim/, Debian's adb on a private server port), and the
// instances' text fields must then hold exactly the typed bytes.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from './loopback.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SIM = path.resolve(HERE, '../../../../sim/bin/sim.mjs');
const IME_APK = path.resolve(HERE, '../../../resources/adb-ime/vornale-ime.apk');
const ADB = '/usr/bin/adb';
const LATIN = 'com.android.inputmethod.latin/.LatinIME';
const SERVICE = 'com.vornale.adbime/.AdbImeService';

// Starts the simulator with one box of three instances, and points the console's environment at a private adb
// server and the input method's package. Null when the simulator cannot run here (no adb, not root).
export async function startImeSim(env) {
  if (!fs.existsSync(ADB) || !fs.existsSync(SIM) || process.getuid?.() !== 0) return null;
  const child = spawn(process.execPath, [SIM, '--control-port', '0', '--stdin-lifeline', '--max-lifetime', '600'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const first = await new Promise((resolve) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve(buf.slice(0, nl));
    });
    child.on('exit', () => resolve(''));
    setTimeout(() => resolve(''), 20000);
  });
  let control;
  try {
    control = JSON.parse(first).control;
  } catch {
    child.kill('SIGKILL');
    return null;
  }
  const call = async (method, p, body) => {
    const r = await fetch(control + p, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    return r.json();
  };
  const adbPort = String(await freePort());
  const adbEnv = { ...process.env, ANDROID_ADB_SERVER_PORT: adbPort };
  const adb = (...a) => spawnSync(ADB, a, { env: adbEnv, encoding: 'utf8', timeout: 20000 });
  const box = await call('POST', '/boxes', { slots: 4 });
  const instances = [];
  for (const slot of [1, 2, 3]) {
    const inst = await call('POST', `/boxes/${box.ip}/instances`, { slot });
    instances.push({ id: `${box.ip}-${slot}`, serial: inst.serial });
  }
  env.ANDROID_ADB_SERVER_PORT = adbPort;
  env.ADB = ADB;
  env.VORNALE_IME_APK = IME_APK;
  return {
    instances,
    call,
    editor: async (inst) => (await call('GET', `/instances/${inst.id}/editor`)).text,
    defaultIme: async (inst) =>
      String((await call('POST', `/instances/${inst.id}/shell`, { cmd: 'settings get secure default_input_method' })).stdout).trim(),
    async stop() {
      adb('kill-server');
      child.stdin.end(); // the simulator stops when its standard input closes
      await new Promise((r) => {
        child.on('exit', r);
        setTimeout(() => {
          child.kill('SIGKILL');
          r();
        }, 15000);
      });
    },
  };
}

// The page's calls; `run` executes an async body in the loaded page with `v` = window.__VORNALE__.
export async function imeThroughThePage(sim, run, check) {
  if (!sim) {
    console.log('skip keyboard input through the page: the simulator needs root and Debian adb');
    return;
  }
  const [a, b, c] = sim.instances;
  const hp = (inst) => {
    const i = inst.serial.lastIndexOf(':');
    return { adbHost: inst.serial.slice(0, i), adbPort: inst.serial.slice(i + 1) };
  };
  const invoke = (command, args) => run(`return await v.core.invoke(arguments[0], arguments[1]);`, command, args);

  let r = await invoke('ime_deploy', { ...hp(a), sessionId: 'e2e-1' });
  const status = r.ok && r.ok.status;
  check(
    'page deploys the input method',
    status && status.installed === true && status.enabled === true && status.active === true &&
      status.current === SERVICE && status.imeId === SERVICE && status.version === 2 && status.previous === LATIN,
    r,
  );

  const mixed = '你好，世界！「测试」 ASCII 😀 e\u0301\n\' " $ ; & | \\';
  r = await invoke('ime_send_text', { ...hp(a), text: mixed, sessionId: 'e2e-1' });
  let field = await sim.editor(a);
  check('page types CJK, emoji, a combining mark and shell characters exactly', r.ok && r.ok.chunks === 1 && field === mixed, {
    r,
    field,
  });

  const long = '字'.repeat(1999) + '😀字';
  r = await invoke('ime_send_text', { ...hp(a), text: long, sessionId: 'e2e-1' });
  field = await sim.editor(a);
  check('page types 2001 characters in two chunks exactly', r.ok && r.ok.chunks === 2 && field === mixed + long, {
    r,
    tail: field.slice(-10),
    length: [...field].length,
  });

  for (const inst of [b, c]) {
    r = await invoke('ime_deploy', { ...hp(inst), sessionId: 'e2e-1' });
    check(`page deploys on ${inst.id}`, r.ok && r.ok.status && r.ok.status.active === true, r);
  }
  const before = await sim.editor(a);
  r = await invoke('ime_send_text_many', { devices: [a, b, c].map((i) => i.serial), text: mixed, sessionId: 'e2e-1' });
  const fields = await Promise.all([a, b, c].map((i) => sim.editor(i)));
  check(
    'page gives three instances the same text',
    r.ok && r.ok.ok === true && r.ok.total === 3 && fields[0] === before + mixed && fields[1] === mixed && fields[2] === mixed,
    { r, fields: fields.map((f) => f.slice(-40)) },
  );

  r = await invoke('ime_release_session', { sessionId: 'e2e-1' });
  let back = [];
  for (const end = Date.now() + 15000; Date.now() < end; await new Promise((res) => setTimeout(res, 200))) {
    back = await Promise.all([a, b, c].map((i) => sim.defaultIme(i)));
    if (back.every((x) => x === LATIN)) break;
  }
  check('releasing the page session gives each instance its input method back', back.every((x) => x === LATIN), { r, back });
}
