// The stateful side of a simulated box: instances that are only records (several per slot, running or
// exited), their start/stop/restart/remove/rename operations with per-operation faults, the box's versions,
// reboot and upgrade, the full /info/device record, and box-wide faults (down, reset).
// Control (POST /boxes/{ip}/android), one of:
//   {op:"add", instances:[{name, indexNum, status?, androidType?, api?, ...fields}]}  -> the records added
//       (api: true gives the record an instance API on its API port while it runs)
//   {op:"apiRoute", name, path, ...knobs} (no knobs clears the path) / {op:"apiLogs", name} -> that API's log
//   {op:"apiSettings", name} -> what that instance API was told (SMS, contacts, calls, language, audio, proxy, keyboxes)
//   {op:"profileWrite", name} -> that API's last identity write ({kind:"identity"|"raw", ...}) or null
//   {op:"fault", fault:{op, name?, code?, message?, delayMs?}}  (op: start|stop|restart|remove|rename|list;
//       without code only the delay applies); {op:"fault"} clears every fault. A stop also takes a sandboxed
//       instance down (see stopSandboxed).
//   {op:"knobs", rebootMs?, reboot405?, applyMs?, neverApply?, upgradeFault?: "errorEvent"|"cut"|null,
//       upgradeSteps?, upgradeStepMs? (the upgrade stream's frame count and spacing),
//       currentVersion?, latestVersion?, deviceInfo?: {...}, deviceInfoDelayMs?, restartMs?}
//   {op:"down"} / {op:"up"} (listener closed / listening again), {op:"reset", on: bool} (every request is
//       logged, then the connection reset)
import { createHash } from 'node:crypto';
import { readBody, resetSocket, sleep } from './net_util.mjs';
import { parseMultipart } from './instance_api.mjs';
import { lastProfileWrite } from './instance_profile_api.mjs';
import { RecordApi } from './record_api.mjs';
import { BoxLifecycle } from './box_lifecycle.mjs';
import { BoxSettings } from './box_settings.mjs';
import { BoxModels } from './box_models.mjs';
import { settingsOf } from './instance_settings_api.mjs';

const OK = (data = null) => ({ code: 200, msg: 'success', data });
const OFFSETS = { '5555/tcp': 0, '9082/tcp': 1, '9083/tcp': 2, '10000/tcp': 3, '10001/udp': 4 };
const stamp = (d) => {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
};

export class BoxAndroid {
  constructor(box) {
    this.box = box;
    this.records = []; // owned: virtual instance records, in creation order
    this.apis = new Map(); // owned: record name -> RecordApi, for records added with api: true
    this.faults = []; // owned
    this.knobs = { rebootMs: 1000, reboot405: false, applyMs: 300, neverApply: false, upgradeFault: null, upgradeSteps: 0, upgradeStepMs: 30, deviceInfo: {}, deviceInfoDelayMs: 0 };
    this.currentVersion = 100;
    this.latestVersion = 101;
    this.resetting = false;
    this.bootedAt = Date.now();
    this.seq = 0;
    this.life = new BoxLifecycle(this); // creation, reset, images, copies, switches, host ports
    this.settings = new BoxSettings(this); // container settings (modifyInfo)
    this.models = new BoxModels(this); // switchModel and imported model packs
  }

  control(body) {
    switch (body.op) {
      case 'add': {
        const added = (body.instances || []).map((i) => this.add(i));
        return Promise.all(added.filter((r) => r.status === 'running').map((r) => this.life.bind(r)))
          .then(() => Promise.all([...this.apis.values()].map((a) => a.sync())))
          .then(() => added);
      }
      case 'apiRoute': {
        const api = this.apiOf(body.name);
        const { op: _op, name: _name, path: p, ...knobs } = body;
        if (!Object.keys(knobs).length) api.apiRoutes.delete(p);
        else api.apiRoutes.set(p, { ...(api.apiRoutes.get(p) || {}), ...knobs });
        return { ok: true };
      }
      case 'apiLogs':
        return this.apiOf(body.name).logs;
      case 'apiSettings':
        return settingsOf(this.apiOf(body.name));
      case 'profileWrite':
        return lastProfileWrite(this.apiOf(body.name));
      case 'fault':
        if (body.fault) this.faults.push({ ...body.fault });
        else this.faults = [];
        return { ok: true };
      case 'knobs':
        for (const k of ['currentVersion', 'latestVersion']) if (body[k] !== undefined) this[k] = body[k];
        for (const k of Object.keys(this.knobs)) if (body[k] !== undefined) this.knobs[k] = body[k];
        this.life.setKnobs(body);
        this.settings.setKnobs(body);
        this.models.setKnobs(body);
        return { ok: true };
      case 'down':
        return this.goDown().then(() => ({ ok: true }));
      case 'up':
        return this.comeUp().then(() => ({ ok: true }));
      case 'reset':
        this.resetting = body.on !== false;
        return { ok: true };
      default:
        throw Object.assign(new Error(`unknown op ${body.op}`), { status: 400 });
    }
  }

  apiOf(name) {
    const api = this.apis.get(name);
    if (!api) throw Object.assign(new Error(`no instance API for ${name}`), { status: 404 });
    return api;
  }

  async closeApis() {
    const all = [...this.apis.values()];
    this.apis.clear();
    await Promise.all(all.map((a) => a.close()));
  }

  add({ api = false, ...spec }) {
    const indexNum = Number(spec.indexNum) || 1;
    const base = 29900 + 100 * indexNum;
    const now = new Date(Date.now() - 3600000 + this.seq * 1000);
    const running = (spec.status ?? 'running') === 'running';
    const created = spec.status === 'created'; // never started yet
    const name = spec.name || `sim_${indexNum}_${++this.seq}`;
    const rec = {
      // Derived from the whole address and name: two records of one box never share an id.
      id: spec.id || `c${createHash('sha256').update(`${this.box.ip}/${name}`).digest('hex').slice(0, 24)}`,
      name,
      indexNum,
      status: running ? 'running' : 'exited',
      androidType: 'V3',
      image: 'sim-android:12',
      ip: `172.17.${indexNum}.${this.seq + 2}`,
      portBindings: Object.fromEntries(Object.entries(OFFSETS).map(([k, o]) => [k, [{ HostIp: '0.0.0.0', HostPort: String(base + o) }]])),
      doboxWidth: '720',
      doboxHeight: '1280',
      doboxDpi: '320',
      doboxFps: '30',
      dns: '223.5.5.5',
      mgenable: '0',
      gmsenable: '1',
      countryCode: 'CN',
      networkName: 'bridge',
      macVlanIp: '',
      cpuUsage: running ? 3.5 : 0,
      memUsage: running ? 512 * 1024 * 1024 : 0,
      diskUsage: 2 * 1024 * 1024 * 1024,
      created: stamp(now),
      started: running ? stamp(now) : '',
      ...spec,
    };
    rec.status = running ? 'running' : created ? 'created' : 'exited';
    // A container bound to another slot's host ports (restored or copied from elsewhere).
    if (spec.portsOfSlot) rec.portBindings = this.life.slotBindings(Number(spec.portsOfSlot));
    delete rec.portsOfSlot;
    this.records.push(rec);
    if (api) this.apis.set(rec.name, new RecordApi(this.box, rec));
    return rec;
  }

  handles(method, url) {
    const p = url.pathname;
    return (
      p === '/' ||
      p === '/info' ||
      p === '/info/device' ||
      p === '/android' ||
      /^\/android\/(start|stop|restart|rename)$/.test(p) ||
      p.startsWith('/server/') ||
      this.settings.handles(method, url) ||
      this.models.handles(method, url) ||
      this.life.handles(method, url)
    );
  }

  // Reads the body into the request log: JSON as parsed, multipart as its parts' names, file names and sizes.
  async readLogged(req, entry) {
    const body = await readBody(req);
    const type = req.headers['content-type'] || '';
    if (/^multipart\//i.test(type)) {
      const parts = parseMultipart(body, type);
      entry.parts = parts.map((p) => ({ name: p.name, filename: p.filename, size: p.data.length }));
      return { parts };
    }
    if (body.length) {
      try {
        entry.body = JSON.parse(body.toString('utf8'));
      } catch {
        entry.bodyText = body.toString('utf8');
      }
    }
    return { json: entry.body };
  }

  fault(op, name) {
    return this.faults.find((f) => f.op === op && (f.name === undefined || f.name === name));
  }

  async serve(req, res, url, entry) {
    const { json, parts } = await this.readLogged(req, entry);
    const send = (status, value, type = 'application/json') => {
      const text = typeof value === 'string' ? value : JSON.stringify(value);
      entry.status = status;
      res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    };
    const p = url.pathname;
    const m = req.method;
    if (p === '/') return send(200, OK({ name: 'sim-box' }));
    if (this.life.handles(m, url) || this.life.claims(url)) return this.life.serve(req, res, url, json, send);
    if (this.settings.handles(m, url)) return send(200, this.settings.modify(json || {}));
    if (this.models.handles(m, url)) return send(200, this.models.switchModel(json || {}));
    if (p === '/info' && m === 'GET') return send(200, OK({ currentVersion: this.currentVersion, latestVersion: this.latestVersion }));
    if (p === '/info/device' && m === 'GET') {
      if (this.knobs.deviceInfoDelayMs) await sleep(this.knobs.deviceInfoDelayMs);
      return send(200, OK(this.deviceInfo()));
    }
    if (p === '/android') {
      const name = url.searchParams.get('name');
      const op = m === 'DELETE' ? 'remove' : m === 'GET' ? 'list' : null;
      if (op) {
        const f = this.fault(op, name ?? undefined);
        if (f?.delayMs) await sleep(f.delayMs);
        if (f?.code !== undefined) return send(200, { code: f.code, message: f.message });
      }
      if (m === 'GET') {
        let list = [...this.box.instancesList(), ...this.records];
        if (name) list = list.filter((r) => r.name === name);
        list = this.life.visible(list, url);
        return send(200, OK({ list, count: list.length }));
      }
      if (m === 'DELETE') {
        const i = this.records.findIndex((r) => r.name === name);
        if (i < 0) return send(200, { code: 404, message: `no instance ${name}` });
        await this.life.release(this.records[i]);
        const [gone] = this.records.splice(i, 1);
        await this.apis.get(gone.name)?.close();
        this.apis.delete(gone.name);
        return send(200, OK());
      }
      return send(404, { code: 404, msg: `no route ${m} ${p}` });
    }
    const action = /^\/android\/(start|stop|restart|rename)$/.exec(p);
    if (action && m === 'POST') return send(200, await this.operate(action[1], json || {}));
    if (p === '/server/device/reboot') {
      if (this.knobs.reboot405 && m === 'POST') return send(405, 'Method Not Allowed', 'text/plain');
      send(200, OK());
      setTimeout(() => void this.reboot(), 50);
      return;
    }
    if (p === '/server/upgrade' && m === 'GET') return this.upgradeStream(res, entry);
    if (p === '/server/upgrade/upload' && m === 'POST') {
      const file = (parts || []).find((x) => x.name === 'file');
      if (!file) return send(200, { code: 400, message: 'missing file part' });
      if (!this.knobs.neverApply) setTimeout(() => (this.currentVersion += 1), this.knobs.applyMs);
      return send(200, OK());
    }
    return send(404, { code: 404, msg: `no route ${m} ${p}` });
  }

  async operate(op, body) {
    const f = this.fault(op, body.name);
    if (f?.delayMs) await sleep(f.delayMs);
    if (f?.code !== undefined) return { code: f.code, message: f.message };
    const rec = this.records.find((r) => r.name === body.name);
    if (!rec) {
      const sandboxed = op === 'stop' ? this.box.sandboxedNamed(body.name) : null;
      if (sandboxed) return this.stopSandboxed(sandboxed);
      return { code: 404, message: `no instance ${body.name}` };
    }
    const now = stamp(new Date());
    if (op === 'start' || op === 'restart') {
      const other = this.records.find((r) => r !== rec && r.indexNum === rec.indexNum && r.status === 'running');
      if (other && op === 'start') return { code: 409, message: `slot ${rec.indexNum} is running ${other.name}` };
      const refused = await this.life.bind(rec);
      if (refused) return { code: 500, message: refused };
      if (op === 'restart' && rec.status === 'running') await this.box.live?.reboot(rec);
      rec.status = 'running';
      rec.started = now;
    } else if (op === 'stop') {
      this.life.stopLater(rec);
    } else if (op === 'rename') {
      if (!body.newName) return { code: 400, message: 'newName is required' };
      const api = this.apis.get(rec.name);
      this.apis.delete(rec.name);
      rec.name = body.newName;
      if (api) this.apis.set(rec.name, api);
      this.box.live?.renamed(rec);
    }
    await this.apis.get(rec.name)?.sync();
    return OK();
  }

  // A sandboxed instance stopped through the box API shuts down as a container does: its Android goes first (the
  // running screen servers end, new ones find no screen to capture: disable code 0) while adb still answers and
  // the box lists it as running; after the stopMs knob the container is gone (every port closed) and it lists as
  // exited. It cannot start again.
  async stopSandboxed(inst) {
    const ms = this.life.knobs.stopMs || 0;
    inst.exitedAt = Date.now() + ms;
    if (ms <= 0) {
      await inst.stop();
      return OK();
    }
    const quietly = (fn) => {
      try {
        fn();
      } catch {
        // the instance was removed meanwhile
      }
    };
    quietly(() => inst.setKnobs({ exitNow: true, videoDisable: 0 }));
    // Running servers read their knobs every 250 ms; later ones must start, to answer with the code.
    setTimeout(() => quietly(() => inst.setKnobs({ exitNow: false })), 1000).unref();
    setTimeout(() => void inst.stop().catch(() => {}), ms).unref();
    return OK();
  }

  deviceInfo() {
    const base = this.box.infoDevice();
    const uptime = Math.round((Date.now() - this.bootedAt) / 1000);
    return {
      ...base,
      deviceId: base.device_id,
      mmctemp: '41',
      mmcmodel: 'SIMMC64',
      mmcread: '120',
      mmcwrite: '80',
      sysuptime: `${uptime}s`,
      speed: '1000',
      rk182x: 'n',
      houmoM50: 'n',
      ...this.knobs.deviceInfo,
    };
  }

  async upgradeStream(res, entry) {
    entry.status = 200;
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    const stall = this.faults.some((f) => f.op === 'upgrade' && f.stall);
    // `upgradeSteps` frames (default 10, 50 and 90 %) `upgradeStepMs` apart; each frame's send time is logged
    // with its message, so a bench can tell how long a frame took to reach the page.
    const count = Number(this.knobs.upgradeSteps) || 0;
    const steps = count ? Array.from({ length: count }, (_, i) => Math.max(1, Math.round(((i + 1) * 98) / count))) : [10, 50, 90];
    entry.frames = [];
    for (const [i, n] of steps.entries()) {
      const message = `升级中 ${n}%`;
      res.write(`data: {"progress":${n},"message":"${message}"}\n\n`);
      entry.frames.push({ message, at: Date.now() });
      if (stall) return; // the stream stays open, silent
      await sleep(Number(this.knobs.upgradeStepMs) || 30);
      if (this.knobs.upgradeFault === 'cut' && i === Math.floor(steps.length / 2)) {
        resetSocket(res.socket);
        return this.life.afterCut();
      }
    }
    if (this.knobs.upgradeFault === 'errorEvent' || this.faults.some((f) => f.op === 'upgrade' && f.event === 'error')) {
      res.end('event: error\n\n');
      return;
    }
    this.currentVersion = this.latestVersion;
    res.end('data: [done]\n\n');
  }

  async goDown() {
    const server = this.box.server;
    if (!server || !server.listening) return;
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
  }

  async comeUp() {
    const server = this.box.server;
    if (!server || server.listening) return;
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen({ host: this.box.ip, port: this.box.apiPort, exclusive: true }, () => {
        server.off('error', reject);
        resolve();
      });
    });
  }

  async reboot() {
    await this.goDown();
    await sleep(this.knobs.rebootMs);
    this.bootedAt = Date.now();
    await this.comeUp();
  }

  // A resetting box logs the request head, then drops the connection with a reset.
  resetIfAsked(req) {
    if (!this.resetting) return false;
    resetSocket(req.socket);
    return true;
  }
}
