// One simulated Android instance: its sandbox, its adb daemon, its state and its logs.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { Sandbox, SANDBOX_ASSETS } from './sandbox.mjs';
import { startRelay } from './socket_services.mjs';
import { startInstanceApi } from './instance_api.mjs';
import { RtspServer } from './rtsp_server.mjs';
import { startBoxControlService } from './box_control_service.mjs';

export const PORT_BASE = 29900;
export const PORT_STEP = 100;
export const OFFSET = { adb: 0, api: 1, rtsp: 3, boxControl: 4, bridgeVideo: 40, bridgeControl: 41 };
// The device bridge's own default ports inside the instance.
export const BRIDGE_VIDEO = 27183;
export const BRIDGE_CONTROL = 27184;

export const STATES = ['device', 'offline', 'booting', 'unauthorized'];

export const DEFAULT_KNOBS = {
  // adb transport
  refuse: false, // accept the TCP connection and reset it at once
  hang: false, // accept, then never answer
  slowMs: 0, // delay every adb message sent to the host
  resetAfterBytes: 0, // reset the transport after this many bytes went to the host
  // screen server
  serverBuild: 'stock', // "stock" or "shared": which screen-server jar the instance holds
  screen: '720x1280', // the physical display size
  screenOverride: '', // "WxH": `wm size` also prints it as the override size
  screenOn: true, // the automation agent's screen state at the start (key 26 turns it on)
  uiTree: '', // "empty" or "fail": what the automation agent's dump_ui answers
  videoCodec: null, // "h265": the screen server streams H.265 whatever the client asked
  noHeader: false, // accept connections but never send the stream head
  stallAfter: 0, // stop sending media after this many packets (0: never)
  oversizeAfter: 0, // after this many packets, announce a packet of 16 MiB + 1 bytes
  exitAfter: 0, // exit the server after this many packets
  exitNow: false, // running servers exit at their next tick
  serverStartDelayMs: 300, // the screen server binds or connects its sockets this long after it starts
  videoDisable: null, // 0 or 1: the stock server sends this disable code instead of its video codec id
  audioDisable: null, // 0 (no audio capture) or 1 (encoder failed): sent instead of the audio codec id
  sharedHeader: null, // shared build: header fields sent instead of the true ones ({lead, codec, magic, version, audio})
  // input method and packages
  imeReply: '', // reply data of the input method's receiver instead of "OK …"
  imeEnableDelay: 0, // this many `ime enable` calls are ignored first
  imeSetFail: false, // `ime set` fails
  imeApkVersion: 2, // version code recorded for an input-method package without a SIMAPK header
  pmInstallFail: '', // e.g. "INSTALL_FAILED_INSUFFICIENT_STORAGE"
  amDelayMs: 0, // `am broadcast` answers this late
  dumpsysMode: '', // "denied", "unknown", "twoVersions" or "none": what `dumpsys package` prints instead
  imeSetNoop: false, // `ime set` succeeds but leaves the default input method as it was
  pmListEmpty: false, // `pm list packages -3` lists nothing (the app list falls back to /data/app)
  // the box's RTSP server of this instance (sim/lib/rtsp_server.mjs lists its fields)
  rtsp: {},
};

export class Instance {
  constructor(sim, box, { slot, name, containerId, state = 'device', bootDelayMs = 0, bootMode = 'closed', knobs = {} }) {
    this.sim = sim;
    this.box = box;
    this.slot = slot;
    this.id = `${box.id}-${slot}`;
    this.name = name || `sim${String(slot).padStart(2, '0')}`;
    this.containerId = containerId ?? `c${box.ip.split('.').join('')}${String(slot).padStart(3, '0')}`;
    this.base = PORT_BASE + PORT_STEP * slot;
    this.adbPort = this.base + OFFSET.adb;
    this.dir = path.join(sim.tmpDir, 'instances', this.id);
    this.runDir = path.join(this.dir, 'run');
    this.sandbox = new Sandbox(this.dir);
    this.knobs = { ...DEFAULT_KNOBS, ...knobs };
    this.state = state;
    this.bootMode = bootMode;
    this.bootDelayMs = bootDelayMs;
    this.bootTimer = null;
    this.logs = []; // owned: entries written on this side of the sandbox
    this.relayServers = [];
    this.apiRoutes = new Map(); // path -> faults of the instance API, as for the box's routes
    this.created = new Date();
    // The adb daemon, its services and reverse tunnels run in the box's adb loop (adb_loop.mjs).
    this.daemon = box.adbLoop.attach(this);
  }

  get serial() {
    return `${this.box.ip}:${this.adbPort}`;
  }

  statePath(p) {
    return this.sandbox.hostPath(path.posix.join('/sim-state', p));
  }

  log(kind, fields) {
    this.addLog({ t: Date.now(), kind, ...fields });
  }

  // An entry stamped where it was written (here, or in the box's adb loop).
  addLog(entry) {
    this.logs.push(entry);
    if (this.logs.length > 20000) this.logs.splice(0, 5000);
  }

  setProp(name, value) {
    fs.writeFileSync(this.statePath(`props/${name}`), value);
  }

  writeKnobs() {
    const p = this.statePath('knobs.json');
    fs.writeFileSync(p + '.tmp', JSON.stringify(this.knobs));
    fs.renameSync(p + '.tmp', p);
  }

  async start() {
    fs.mkdirSync(this.runDir, { recursive: true });
    await this.sandbox.start(this.sim.cacheDir);
    this.daemon.set({ pid: this.sandbox.pid });
    this.sandbox.proc.on('exit', () => this.daemon.set({ pid: 0 }));
    fs.mkdirSync(this.statePath('props'), { recursive: true });
    const props = {
      'ro.product.name': 'sim_phone',
      'ro.product.model': 'SimPhone',
      'ro.product.device': 'sim',
      'ro.product.manufacturer': 'Sim',
      'ro.build.version.release': '12',
      'ro.build.version.sdk': '31',
      'ro.product.cpu.abi': 'arm64-v8a',
      'ro.serialno': this.containerId,
      'sys.boot_completed': '',
    };
    for (const [k, v] of Object.entries(props)) this.setProp(k, v);
    this.writeKnobs();
    // The fake app_process hands its screen server to the simulator's screen host through this socket.
    await this.sim.screenHost.add(this.statePath(''), this.statePath('screen.sock'), this.runDir);
    await this.startBridgeRelays();
    this.relayServers.push(await startInstanceApi(this, this.box.ip, this.base + OFFSET.api));
    this.relayServers.push(await new RtspServer(this, this.box.ip, this.base + OFFSET.rtsp).start());
    this.relayServers.push(await startBoxControlService(this, this.box.ip, this.base + OFFSET.boxControl));
    await this.setState(this.state, { bootDelayMs: this.bootDelayMs, bootMode: this.bootMode });
  }

  // The box publishes the bridge's ports on its own address, like the container's port bindings.
  async startBridgeRelays() {
    for (const [offset, inner] of [[OFFSET.bridgeVideo, BRIDGE_VIDEO], [OFFSET.bridgeControl, BRIDGE_CONTROL]]) {
      const server = net.createServer({ allowHalfOpen: true }, (sock) => this.relayInto(sock, inner));
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen({ host: this.box.ip, port: this.base + offset, exclusive: true }, resolve);
      });
      server.on('error', () => {});
      this.relayServers.push(server);
    }
  }

  async relayInto(sock, port) {
    sock.pause();
    sock.on('error', () => {});
    const child = await startRelay(this, ['connect', 'tcp', String(port)]).catch(() => null);
    if (!child) {
      sock.resetAndDestroy();
      return;
    }
    child.stdin.on('error', () => {});
    sock.pipe(child.stdin);
    child.stdout.pipe(sock);
    child.stdout.resume();
    sock.resume();
    sock.on('close', () => child.kill('SIGKILL'));
    child.on('exit', () => sock.end());
  }

  async setState(state, { bootDelayMs, bootMode } = {}) {
    if (!STATES.includes(state)) throw new Error(`unknown state ${state}`);
    clearTimeout(this.bootTimer);
    this.bootTimer = null;
    const previous = this.state;
    this.state = state;
    if (bootMode) this.bootMode = bootMode;
    if (bootDelayMs !== undefined) this.bootDelayMs = bootDelayMs;
    const since = Date.now();
    this.addLog({ t: since, kind: 'state', state, bootMode: this.bootMode, bootDelayMs: this.bootDelayMs });
    this.daemon.set({ state });
    // Peers must handshake again to see the new state.
    this.daemon.dropTransports();
    if (state === 'booting') {
      this.setProp('sys.boot_completed', '');
      if (this.bootMode === 'closed') await this.daemon.close();
      else await this.daemon.listen();
      // The delay is counted on the clock that stamps the log: a timer may fire a little before that clock
      // has moved on by as much, and then waits for the rest.
      const ready = () => {
        const left = since + this.bootDelayMs - Date.now();
        if (left > 0) {
          this.bootTimer = setTimeout(ready, left);
          return;
        }
        this.bootTimer = null;
        if (this.state === 'booting') this.setState('device').catch(() => {});
      };
      this.bootTimer = setTimeout(ready, this.bootDelayMs);
      return;
    }
    // A reboot forgets the text field; packages and input-method settings stay.
    if (previous === 'booting') fs.rmSync(this.statePath('editor.json'), { force: true });
    this.setProp('sys.boot_completed', '1');
    await this.daemon.listen();
  }

  // The focused text field of the instance (the input method's editor), kept by the tools in editor.json.
  readEditor() {
    try {
      return { focused: true, text: '', cursor: 0, ...JSON.parse(fs.readFileSync(this.statePath('editor.json'), 'utf8')) };
    } catch {
      return { focused: true, text: '', cursor: 0 };
    }
  }

  writeEditor(fields) {
    const e = { ...this.readEditor(), ...fields };
    if ('text' in fields && !('cursor' in fields)) e.cursor = [...String(e.text)].length;
    const p = this.statePath('editor.json');
    fs.writeFileSync(p + '.host.tmp', JSON.stringify(e));
    fs.renameSync(p + '.host.tmp', p);
    return e;
  }

  setKnobs(k) {
    for (const [key, v] of Object.entries(k)) {
      if (!(key in DEFAULT_KNOBS)) throw new Error(`unknown knob ${key}`);
      this.knobs[key] = v;
    }
    this.writeKnobs();
    this.daemon.set({ knobs: this.knobs });
    if (k.hang === false || k.refuse) this.daemon.dropTransports();
  }

  readLogs(kind) {
    let inside = [];
    try {
      inside = fs.readFileSync(this.statePath('log.jsonl'), 'utf8').split('\n').filter(Boolean).map((l) => {
        try { return JSON.parse(l); } catch { return null; }
      }).filter(Boolean);
    } catch {}
    const all = [...this.logs, ...inside].sort((a, b) => a.t - b.t);
    return kind ? all.filter((e) => e.kind === kind) : all;
  }

  // Sends a command to every running screen server of this instance (clipboard, knob changes).
  async serverCommand(cmd) {
    const dir = this.statePath('servers');
    let names = [];
    try { names = fs.readdirSync(dir).filter((n) => n.endsWith('.sock')); } catch {}
    const results = [];
    for (const n of names) {
      const p = path.join(dir, n);
      const ok = await new Promise((resolve) => {
        const s = net.connect(p);
        s.on('connect', () => s.end(JSON.stringify(cmd) + '\n'));
        s.on('error', () => resolve(false));
        s.on('close', () => resolve(true));
        setTimeout(() => { s.destroy(); resolve(false); }, 2000);
      });
      if (!ok) try { fs.unlinkSync(p); } catch {}
      results.push({ server: n.replace(/\.sock$/, ''), delivered: ok });
    }
    return results;
  }

  fileInfo(devicePath) {
    const p = this.sandbox.hostPath(path.posix.normalize('/' + devicePath));
    try {
      const st = fs.statSync(p);
      return { exists: true, size: st.size, mode: (st.mode & 0o7777).toString(8), host: p };
    } catch {
      return { exists: false };
    }
  }

  describe() {
    return {
      id: this.id,
      box: this.box.id,
      slot: this.slot,
      name: this.name,
      containerId: this.containerId,
      serial: this.serial,
      ip: this.box.ip,
      adbPort: this.adbPort,
      apiPort: this.base + OFFSET.api,
      bridgeVideoPort: this.base + OFFSET.bridgeVideo,
      bridgeControlPort: this.base + OFFSET.bridgeControl,
      rtspPort: this.base + OFFSET.rtsp,
      boxControlPort: this.base + OFFSET.boxControl,
      state: this.state,
      bootMode: this.bootMode,
      knobs: this.knobs,
      root: this.sandbox.hostPath('/'),
    };
  }

  async stop() {
    clearTimeout(this.bootTimer);
    for (const s of this.relayServers) {
      if (s.closeAllConnections) s.closeAllConnections();
      s.close();
    }
    this.relayServers = [];
    await this.daemon.remove().catch(() => {});
    this.sim.screenHost.remove(this.statePath('screen.sock'));
    await this.sandbox.destroy();
  }
}

export { SANDBOX_ASSETS };
