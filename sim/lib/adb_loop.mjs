// A box's adb loop: a process of the simulator that runs the adb daemons of one box's instances, their services
// and reverse tunnels. Each box has its own, as a real box has its own CPUs: a group of instances on several
// boxes is served in parallel, not one after another on the simulator's main loop.
//
// Messages from the simulator (adb_loop_link.mjs) over the IPC channel, in order:
//   {op:"add", id, slot, ip, adbPort, runDir, dir, pid, state, knobs}   an instance, its daemon not listening yet
//   {op:"set", id, pid?, state?, knobs?}                                 what the daemon reads changed
//   {op:"listen"|"close"|"remove", id, req}                             answered {op:"done", req, error?}
//   {op:"drop", id}                                                      drops every transport of the instance
// and to it: {op:"log", id, entry} for each entry the daemon and its services log on the instance. The process
// ends when the channel closes.
import fs from 'node:fs';
import { AdbDaemon } from './adbd.mjs';
import { ReverseTable } from './socket_services.mjs';
import { Sandbox } from './sandbox.mjs';

// What the daemon and its services see of an instance.
class InstanceSide {
  constructor(m) {
    this.id = m.id;
    this.slot = m.slot;
    this.box = { ip: m.ip };
    this.adbPort = m.adbPort;
    this.runDir = m.runDir;
    this.sandbox = new Sandbox(m.dir);
    this.sandbox.pid = m.pid;
    this.state = m.state;
    this.knobs = m.knobs;
    this.daemon = new AdbDaemon(this);
    this.reverse = new ReverseTable(this);
    this.connectChain = null; // forward connections reach the device one after another (socket_services.mjs)
  }

  set(m) {
    if (m.pid !== undefined) this.sandbox.pid = m.pid;
    if (m.state !== undefined) this.state = m.state;
    if (m.knobs !== undefined) this.knobs = m.knobs;
  }

  log(kind, fields) {
    tell({ op: 'log', id: this.id, entry: { t: Date.now(), kind, ...fields } });
  }

  adbState() {
    if (this.state === 'booting') return 'device'; // only reachable when the adb port is open
    return this.state;
  }

  props() {
    const read = (n, d) => {
      try { return fs.readFileSync(this.sandbox.hostPath(`/sim-state/props/${n}`), 'utf8'); } catch { return d; }
    };
    return {
      'ro.product.name': read('ro.product.name', 'sim_phone'),
      'ro.product.model': read('ro.product.model', 'SimPhone'),
      'ro.product.device': read('ro.product.device', 'sim'),
    };
  }

  async remove() {
    this.reverse.removeAll();
    this.daemon.dropTransports();
    await this.daemon.close();
  }
}

const instances = new Map(); // id -> InstanceSide

// The simulator may be gone already (this process then ends at the channel's close).
function tell(m) {
  if (process.connected) process.send(m);
}

async function answer(req, work) {
  try {
    await work();
    tell({ op: 'done', req });
  } catch (e) {
    tell({ op: 'done', req, error: e.message, code: e.code });
  }
}

process.on('message', (m) => {
  if (m.op === 'add') {
    instances.set(m.id, new InstanceSide(m));
    return;
  }
  const inst = instances.get(m.id);
  if (m.op === 'set') inst?.set(m);
  else if (m.op === 'drop') inst?.daemon.dropTransports();
  else if (m.op === 'listen') answer(m.req, () => inst.daemon.listen());
  else if (m.op === 'close') answer(m.req, () => inst?.daemon.close());
  else if (m.op === 'remove') {
    instances.delete(m.id);
    answer(m.req, () => inst?.remove());
  }
});

// One broken connection must not take the adb of every instance of the box down with it.
process.on('uncaughtException', (e) => process.stderr.write(`sim: adb loop: unexpected error: ${e.stack || e}\n`));
process.on('disconnect', () => process.exit(0));
