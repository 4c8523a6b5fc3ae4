// The simulator's side of a box's adb loop (adb_loop.mjs): the process that runs the adb daemons of the box's
// instances. It is started with the box's first instance and ends with the box.
import { fork } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { keptHeapEnv } from './kept_heap.mjs';

const LOOP = fileURLToPath(new URL('./adb_loop.mjs', import.meta.url));

export class AdbLoopLink {
  constructor() {
    this.loop = null;
    this.instances = new Map(); // id -> Instance, whose log takes what its daemon logs
    this.pending = new Map(); // req -> {resolve, reject}
    this.seq = 0;
  }

  start() {
    if (this.loop) return this.loop;
    // A session of its own: where the scheduler shares the CPUs out by session, as Linux does by default, the
    // box then gets its share as a machine of its own would, and not a slice of the simulator's.
    const loop = fork(LOOP, [], { detached: true, stdio: ['ignore', 'inherit', 'inherit', 'ipc'], env: keptHeapEnv() });
    this.loop = loop;
    loop.on('message', (m) => {
      if (m.op === 'log') {
        this.instances.get(m.id)?.addLog(m.entry);
        return;
      }
      const p = m.op === 'done' && this.pending.get(m.req);
      if (!p) return;
      this.pending.delete(m.req);
      if (m.error === undefined) return p.resolve();
      const e = new Error(m.error);
      if (m.code) e.code = m.code;
      return p.reject(e);
    });
    loop.on('error', (e) => process.stderr.write(`sim: adb loop: ${e.stack || e}\n`));
    loop.on('exit', () => {
      if (this.loop === loop) this.loop = null;
      for (const p of this.pending.values()) p.reject(new Error('the adb loop ended'));
      this.pending.clear();
    });
    return loop;
  }

  // The daemon of `inst` in this loop; what its calls change reaches the loop in the order they were made.
  attach(inst) {
    this.instances.set(inst.id, inst);
    this.start().send({
      op: 'add', id: inst.id, slot: inst.slot, ip: inst.box.ip, adbPort: inst.adbPort, runDir: inst.runDir,
      dir: inst.sandbox.dir, pid: inst.sandbox.pid, state: inst.state, knobs: inst.knobs,
    });
    const post = (m) => {
      if (this.loop?.connected) this.loop.send({ id: inst.id, ...m });
    };
    const ask = (op) => {
      if (!this.loop?.connected) return Promise.reject(new Error('the adb loop ended'));
      const req = ++this.seq;
      return new Promise((resolve, reject) => {
        this.pending.set(req, { resolve, reject });
        post({ op, req });
      });
    };
    return {
      set: (fields) => post({ op: 'set', ...fields }),
      listen: () => ask('listen'),
      close: () => ask('close'),
      dropTransports: () => post({ op: 'drop' }),
      remove: () => {
        this.instances.delete(inst.id);
        return this.loop?.connected ? ask('remove') : Promise.resolve();
      },
    };
  }

  stop() {
    const loop = this.loop;
    this.loop = null;
    this.instances.clear();
    if (!loop || loop.exitCode !== null || loop.signalCode !== null) return Promise.resolve();
    return new Promise((resolve) => {
      loop.once('exit', () => resolve());
      loop.kill('SIGKILL');
    });
  }
}
