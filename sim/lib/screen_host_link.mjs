// The simulator's side of the screen host (screen_host.mjs): one process, started with the first instance,
// that runs every instance's fake screen server. A server costs its instance a small app_process instead of a
// fresh Node process, as a device's own would not load a VM on this machine's shared CPUs.
import { fork } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const HOST = fileURLToPath(new URL('./screen_host.mjs', import.meta.url));
const ADD_MS = 10000;

export class ScreenHostLink {
  constructor(cacheDir) {
    this.cacheDir = cacheDir;
    this.child = null;
    this.waiting = new Map(); // sock path -> {resolve, reject}
  }

  start() {
    if (this.child) return this.child;
    const child = fork(HOST, [this.cacheDir], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
    this.child = child;
    child.on('message', (m) => {
      const w = m.op === 'added' && this.waiting.get(m.sock);
      if (!w) return;
      this.waiting.delete(m.sock);
      if (m.error) w.reject(new Error(`screen host: ${m.error}`));
      else w.resolve();
    });
    child.on('error', () => {});
    child.on('exit', () => {
      if (this.child === child) this.child = null;
      for (const w of this.waiting.values()) w.reject(new Error('screen host exited'));
      this.waiting.clear();
    });
    return child;
  }

  // Serves the instance whose state directory is `state` on the unix socket `sock`.
  add(state, sock) {
    const child = this.start();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiting.delete(sock);
        reject(new Error('screen host did not answer'));
      }, ADD_MS);
      const settle = (f) => (v) => {
        clearTimeout(timer);
        f(v);
      };
      this.waiting.set(sock, { resolve: settle(resolve), reject: settle(reject) });
      child.send({ op: 'add', state, sock });
    });
  }

  remove(sock) {
    if (this.child && this.child.connected) this.child.send({ op: 'remove', sock });
  }

  stop() {
    const child = this.child;
    this.child = null;
    if (!child || child.exitCode !== null) return Promise.resolve();
    return new Promise((resolve) => {
      child.once('exit', resolve);
      child.kill('SIGKILL');
    });
  }
}
