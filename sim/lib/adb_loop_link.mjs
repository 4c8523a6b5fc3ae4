// The simulator's side of a box's adb loop (adb_loop.mjs): the worker thread that runs the adb daemons of the
// box's instances. It is started with the box's first instance and ends with the box.
import { Worker } from 'node:worker_threads';

const LOOP = new URL('./adb_loop.mjs', import.meta.url);

export class AdbLoopLink {
  constructor() {
    this.worker = null;
    this.instances = new Map(); // id -> Instance, whose log takes what its daemon logs
    this.pending = new Map(); // req -> {resolve, reject}
    this.seq = 0;
  }

  start() {
    if (this.worker) return this.worker;
    const worker = new Worker(LOOP);
    this.worker = worker;
    worker.on('message', (m) => {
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
    worker.on('error', (e) => process.stderr.write(`sim: adb loop ended: ${e.stack || e}\n`));
    worker.on('exit', () => {
      if (this.worker === worker) this.worker = null;
      for (const p of this.pending.values()) p.reject(new Error('the adb loop ended'));
      this.pending.clear();
    });
    return worker;
  }

  // The daemon of `inst` in this loop; what its calls change reaches the loop in the order they were made.
  attach(inst) {
    this.instances.set(inst.id, inst);
    this.start().postMessage({
      op: 'add', id: inst.id, slot: inst.slot, ip: inst.box.ip, adbPort: inst.adbPort, runDir: inst.runDir,
      dir: inst.sandbox.dir, pid: inst.sandbox.pid, state: inst.state, knobs: inst.knobs,
    });
    const post = (m) => this.worker?.postMessage({ id: inst.id, ...m });
    const ask = (op) => {
      if (!this.worker) return Promise.reject(new Error('the adb loop ended'));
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
        return this.worker ? ask('remove') : Promise.resolve();
      },
    };
  }

  stop() {
    const worker = this.worker;
    this.worker = null;
    this.instances.clear();
    return worker ? worker.terminate().then(() => {}) : Promise.resolve();
  }
}
