// A simulated box: one loopback address, its HTTP API and the instances in its slots.
import http from 'node:http';
import crypto from 'node:crypto';
import net from 'node:net';
import { OFFSET, PORT_BASE, PORT_STEP } from './instance.mjs';
import { BoxRoutes } from './box_routes.mjs';
import { RpaAgent } from './rpa_agent.mjs';
import { BoxTransfers } from './box_transfers.mjs';
import { BoxAndroid } from './box_android.mjs';
import { BoxInstall } from './box_install.mjs';
import { BoxBackups } from './box_backups.mjs';
import { BoxLive } from './box_live.mjs';
import { AdbLoopLink } from './adb_loop_link.mjs';

export const DEFAULT_API_PORT = 8000;
// Every box listens here on its address while it lives, so simulators running side by side (parallel tests) can
// tell an address another one already uses: instances' ports follow from the slot alone and would collide.
export const ADDRESS_CLAIM_PORT = 29999;

// Per-route faults: { delayMs, status, html, badEnvelope, body, bodyBytes, hang, reset }. bodyBytes answers that
// many bytes of "x" (streamed, so it can stand for an endless body); hang reads the request and never answers;
// reset drops the connection with a TCP reset instead of answering.
const ROUTE_KNOBS = ['delayMs', 'status', 'html', 'badEnvelope', 'body', 'bodyBytes', 'hang', 'reset'];
const BODY_CHUNK = 64 * 1024;

const portFree = (host, port) =>
  new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(false));
    probe.listen({ host, port, exclusive: true }, () => probe.close(() => resolve(true)));
  });

export class Box {
  constructor(sim, { ip, apiPort = DEFAULT_API_PORT, slots = 12, deviceId, model = 'p1-sim', version = '1.0.0', agent = true, live = false }) {
    this.sim = sim;
    this.ip = ip;
    this.id = ip;
    this.apiPort = apiPort;
    this.slots = slots;
    this.deviceId = deviceId ?? `SIM${crypto.createHash('sha1').update(ip).digest('hex').slice(0, 12).toUpperCase()}`;
    this.model = model;
    this.version = version;
    this.hwaddr = '02:00:' + ip.split('.').map((n) => Number(n).toString(16).padStart(2, '0')).join(':');
    this.instances = new Map(); // slot -> Instance
    this.adbLoop = new AdbLoopLink(); // the adb daemons of the instances, in a process of the box's own
    this.routes = new Map(); // path -> knobs
    this.requests = []; // owned: the request log
    this.testRoutes = new BoxRoutes(); // /sim/echo and scripted routes
    // /rpa/* on port 8000; `agent: false` leaves port 8000 of the address alone (a box placed at a fixed
    // address beside other simulators' boxes).
    this.agent = agent ? new RpaAgent(this) : null;
    this.transfers = new BoxTransfers(); // backups, restores and phone-model packs
    this.android = new BoxAndroid(this); // record-only instances, versions, reboot, upgrade, box faults
    this.installs = new BoxInstall(this); // batch installs and their jobs
    this.backups = new BoxBackups(this); // the backup store, instance backups and restores
    // `live`: every running container record is a sandboxed instance (box_live.mjs).
    this.live = live ? new BoxLive(this) : null;
    this.transfers.onUpload = (...a) => this.backups.restoreUpload(...a);
    this.transfers.onPackImport = (name) => this.android.models.imported(name);
    this.server = null;
  }

  // Claims the address for this simulator. `required` (an address the simulator picked itself): a claim held by
  // another simulator fails with EADDRINUSE, so the caller takes the next address. A box placed at a fixed address
  // takes the claim only when it is free.
  async claimAddress(required) {
    const claim = net.createServer((sock) => sock.destroy());
    try {
      await new Promise((resolve, reject) => {
        claim.once('error', reject);
        claim.listen({ host: this.ip, port: ADDRESS_CLAIM_PORT, exclusive: true }, resolve);
      });
      claim.on('error', () => {});
      this.claim = claim;
    } catch (e) {
      if (required) throw e;
      return;
    }
    if (!required) return;
    // A process that does not take the claim (a box placed at a fixed address, a test's own listener) may still
    // sit on the address: a box port or an instance port already bound means the address is not ours either.
    const ports = [DEFAULT_API_PORT];
    for (let slot = 1; slot <= this.slots; slot++) ports.push(PORT_BASE + PORT_STEP * slot + OFFSET.adb, PORT_BASE + PORT_STEP * slot + OFFSET.api);
    for (const port of ports) {
      if (await portFree(this.ip, port)) continue;
      claim.close();
      this.claim = null;
      throw Object.assign(new Error(`${this.ip}:${port} is taken`), { code: 'EADDRINUSE' });
    }
  }

  async start({ claimRequired = false } = {}) {
    await this.claimAddress(claimRequired);
    this.server = http.createServer((req, res) => this.handle(req, res));
    try {
      await new Promise((resolve, reject) => {
        this.server.once('error', reject);
        this.server.listen({ host: this.ip, port: this.apiPort, exclusive: true }, resolve);
      });
    } catch (e) {
      this.claim?.close();
      throw e;
    }
    this.server.on('error', () => {});
    try {
      if (this.agent) await this.agent.start();
    } catch (e) {
      // The agent's port on this address is taken: give the address up, so the caller takes another.
      this.server.close();
      this.claim?.close();
      throw e;
    }
  }

  setRoute(path, knobs) {
    for (const k of Object.keys(knobs)) if (!ROUTE_KNOBS.includes(k)) throw new Error(`unknown route knob ${k}`);
    if (!Object.keys(knobs).length) this.routes.delete(path);
    else this.routes.set(path, { ...(this.routes.get(path) || {}), ...knobs });
  }

  infoDevice() {
    const running = this.instances.size;
    return {
      device_id: this.deviceId,
      model: this.model,
      version: this.version,
      hwaddr: this.hwaddr,
      cpuload: `${(3 + running * 1.5).toFixed(1)}%`,
      cputemp: 45 + running,
      memtotal: '16384',
      memuse: String(2048 + running * 512),
      mmctotal: '256000',
      mmcuse: String(12000 + running * 4000),
    };
  }

  instanceRecord(inst) {
    const b = (offset) => [{ HostIp: '0.0.0.0', HostPort: String(inst.base + offset) }];
    const [w, h] = String(inst.knobs.screen).split('x');
    return {
      id: inst.containerId,
      name: inst.name,
      indexNum: inst.slot,
      status: inst.exitedAt !== undefined && Date.now() >= inst.exitedAt ? 'exited' : 'running',
      androidType: 'V3',
      image: 'sim-android:12',
      ip: `172.17.0.${inst.slot + 1}`,
      portBindings: {
        '5555/tcp': b(OFFSET.adb),
        '9082/tcp': b(OFFSET.api),
        '27183/tcp': b(OFFSET.bridgeVideo),
        '27184/tcp': b(OFFSET.bridgeControl),
        '10000/tcp': b(OFFSET.rtsp),
        '10001/udp': b(OFFSET.boxControl),
      },
      doboxWidth: w,
      doboxHeight: h,
      doboxDpi: '320',
      doboxFps: '30',
      state: inst.state,
      created: inst.created.toISOString().replace('T', ' ').slice(0, 19),
      started: inst.created.toISOString().replace('T', ' ').slice(0, 19),
    };
  }

  sandboxedNamed(name) {
    return [...this.instances.values()].find((i) => i.name === name) ?? null;
  }

  // Records of the instances that run in sandboxes, in slot order (a live box's container records stand for
  // their own sandboxes).
  instancesList() {
    return [...this.instances.values()]
      .filter((i) => i.recordId === undefined)
      .sort((a, b) => a.slot - b.slot)
      .map((i) => this.instanceRecord(i));
  }

  route(method, url) {
    if (method === 'GET' && url.pathname === '/info/device') return { code: 200, msg: 'success', data: this.android.deviceInfo() };
    if (method === 'GET' && url.pathname === '/android') {
      let list = [...this.instancesList(), ...this.android.records];
      const name = url.searchParams.get('name');
      if (name) list = list.filter((r) => r.name === name);
      return { code: 200, msg: 'success', data: { list, count: list.length } };
    }
    return null;
  }

  async handle(req, res) {
    const url = new URL(req.url, `http://${this.ip}:${this.apiPort}`);
    if (url.pathname.startsWith('/rpa/') && this.agent) return this.agent.handle(req, res);
    const knobs = this.routes.get(url.pathname) || {};
    const entry = { t: Date.now(), method: req.method, path: url.pathname, query: url.search, headers: req.headers };
    this.requests.push(entry);
    if (this.requests.length > 5000) this.requests.splice(0, 1000);
    if (this.android.resetIfAsked(req)) {
      entry.status = 'reset';
      return;
    }
    if (this.testRoutes.handles(url)) return this.testRoutes.serve(req, res, url);
    if (!this.routes.has(url.pathname) && this.backups.handles(req.method, url)) return this.backups.serve(req, res, url, entry);
    if (this.transfers.handles(url)) return this.transfers.serve(req, res, url);
    if (this.android.life.claims(url)) return this.android.serve(req, res, url, entry);
    if (this.installs.handles(url)) return this.installs.serve(req, res, url);
    if (!this.routes.has(url.pathname) && this.android.handles(req.method, url)) return this.android.serve(req, res, url, entry);
    await this.android.readLogged(req, entry); // JSON bodies and multipart parts go into the request log
    if (knobs.delayMs) await new Promise((r) => setTimeout(r, knobs.delayMs));
    if (knobs.reset) {
      entry.status = 'reset';
      req.socket.resetAndDestroy();
      return;
    }
    if (knobs.hang) {
      entry.status = 'hang';
      return; // the connection stays open until the client gives up or the box stops
    }
    if (knobs.bodyBytes !== undefined) {
      entry.status = knobs.status || 200;
      return this.streamBytes(res, entry.status, knobs.bodyBytes);
    }
    let status = 200;
    let body;
    let type = 'application/json';
    const result = this.route(req.method, url);
    if (knobs.html) {
      type = 'text/html';
      body = '<html><body><h1>502 Bad Gateway</h1></body></html>';
    } else if (knobs.body !== undefined) {
      body = typeof knobs.body === 'string' ? knobs.body : JSON.stringify(knobs.body);
    } else if (knobs.badEnvelope) {
      body = JSON.stringify({ code: '200', data: { device_id: 42 } });
    } else if (result) {
      body = JSON.stringify(result);
    } else {
      status = 404;
      body = JSON.stringify({ code: 404, msg: `no route ${req.method} ${url.pathname}` });
    }
    if (knobs.status) status = knobs.status;
    entry.status = status;
    res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  }

  // Writes n bytes of "x" as the body, following the client's pace; stops when the client goes away.
  async streamBytes(res, status, n) {
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': n });
    const chunk = Buffer.alloc(BODY_CHUNK, 'x');
    let left = n;
    while (left > 0 && !res.destroyed) {
      const part = left >= chunk.length ? chunk : chunk.subarray(0, left);
      left -= part.length;
      if (!res.write(part)) await new Promise((r) => { res.once('drain', r); res.once('close', r); });
    }
    res.end();
  }

  describe() {
    return {
      id: this.id,
      ip: this.ip,
      apiPort: this.apiPort,
      slots: this.slots,
      deviceId: this.deviceId,
      model: this.model,
      live: !!this.live,
      instances: [...this.instances.values()].map((i) => i.describe()),
    };
  }

  async stop() {
    await Promise.all([...this.instances.values()].map((i) => i.stop()));
    this.instances.clear();
    await this.android.closeApis();
    await this.android.life.stopAll();
    if (this.agent) await this.agent.stop();
    if (this.server) {
      this.server.closeAllConnections();
      await new Promise((r) => this.server.close(r));
    }
    if (this.claim) await new Promise((r) => this.claim.close(r));
    await this.adbLoop.stop();
  }
}
