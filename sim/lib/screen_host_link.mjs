// The simulator's side of the screen hosts (screen_host.mjs): a few kept processes, started with the first
// instances, that run the instances' fake screen servers. A server costs its instance a small app_process
// instead of a fresh Node process, as a device's own would not load a VM on this machine's shared CPUs.
// Instances are spread over up to one host per CPU, so that on a busy machine each stream's pacing competes
// for the CPU as a process of its own did, not all of them as one.
import { fork } from 'node:child_process';
import os from 'node:os';
import { fileURLToPath } from 'node:url';
import { keptHeapEnv } from './kept_heap.mjs';

const HOST = fileURLToPath(new URL('./screen_host.mjs', import.meta.url));
const ADD_MS = 10000;
const POOL = Math.max(1, Math.min(8, os.availableParallelism ? os.availableParallelism() : os.cpus().length));

export class ScreenHostLink {
  constructor(cacheDir) {
    this.cacheDir = cacheDir;
    this.hosts = Array.from({ length: POOL }, () => new OneHost(cacheDir));
    this.owner = new Map(); // sock path -> OneHost
    this.next = 0;
  }

  // Serves the instance whose state directory is `state` on the unix socket `sock`; `runDir` is where its adb
  // daemon keeps its reverse tunnels.
  add(state, sock, runDir) {
    const host = this.hosts[this.next++ % this.hosts.length];
    this.owner.set(sock, host);
    return host.add(state, sock, runDir);
  }

  remove(sock) {
    this.owner.get(sock)?.remove(sock);
    this.owner.delete(sock);
  }

  stop() {
    this.owner.clear();
    return Promise.all(this.hosts.map((h) => h.stop()));
  }
}

class OneHost {
  constructor(cacheDir) {
    this.cacheDir = cacheDir;
    this.child = null;
    this.waiting = new Map(); // sock path -> {resolve, reject}
  }

  start() {
    if (this.child) return this.child;
    // A session of its own, like a box's adb loop: the instances' screen servers run on their devices' CPUs, not
    // on a slice of the simulator's.
    const child = fork(HOST, [this.cacheDir], { detached: true, stdio: ['ignore', 'inherit', 'inherit', 'ipc'], env: keptHeapEnv() });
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

  add(state, sock, runDir) {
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
      child.send({ op: 'add', state, sock, runDir });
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
