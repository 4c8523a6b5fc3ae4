// Instance lifecycle on the stateful box: creation (POST /android, /androidV2), reset (PUT), the box's local
// images and pulls, copies, image switches one by one and by task, phone models and countries, and the host
// ports a running container holds. Records live in BoxAndroid; this module adds what creates and replaces them.
// Control (POST /boxes/{ip}/android), besides BoxAndroid's ops:
//   {op:"knobs", stopMs?, listRunningOnly?, cutDownMs?, cutRaises?, frameMs?, pullLayers?: [bytes…],
//       images?: [url…], phoneModels?: [{id,name,android_version,currentVersion}], localModels?: [{name}],
//       countries?: [{countryName,countryCode}], changeImageScript?: [step…] | null}
//     step: a task-status data object, or {fail:{code,message}} for a failed read; the last step repeats
//   {op:"fault", fault:{op:"create", kind:"port"|"name"}}: the next create fails with the box's text and leaves
//       a "created" residue under the payload's name; {op:"fault", fault:{op:"pullImage"|"copy"|"upgrade",
//       event:"error", message?}} or {… stall:true}: the stream sends one frame, then an error event or nothing
// A running record listens on its 9082/tcp host port (GET / answers), so slot port probes find it.
import http from 'node:http';
import crypto from 'node:crypto';
import { sleep } from './net_util.mjs';

const OK = (data = null) => ({ code: 200, msg: 'success', data });
const SETTINGS = ['dns', 'mgenable', 'gmsenable', 'enforce', 'randomFile', 'compatMode', 'countryCode', 'macVlanIp', 'doboxWidth', 'doboxHeight', 'doboxDpi', 'doboxFps', 'sandboxSize', 'modelId', 'modelName', 'localModel', 'customBinds', 'adbPort'];
const EVENT_PATHS = ['/android/pullImage', '/android/copy', '/androidV2/copy'];
const PATHS = ['/androidV2', '/android/image', '/android/switchImage', '/android/change-image', '/android/phoneModel', '/phoneModel', '/android/countryCode', ...EVENT_PATHS];

export const newContainerId = () => crypto.randomBytes(32).toString('hex');
export const portTaken = (port) => `Bind for 0.0.0.0:${port} failed: port is already allocated`;

// Docker-style bindings from the create payload's port mappings.
export function bindingsOf(mappings) {
  const out = {};
  for (const m of mappings || []) {
    const key = `${m.containerPort}/${m.protocol === 'udp' ? 'udp' : 'tcp'}`;
    out[key] = [{ HostIp: m.hostIP || '0.0.0.0', HostPort: String(m.hostPort) }];
  }
  return out;
}

const hostPorts = (rec) =>
  Object.values(rec.portBindings || {})
    .map((b) => Number(b?.[0]?.HostPort))
    .filter((p) => p > 0);

export class BoxLifecycle {
  constructor(android) {
    this.android = android; // owner
    this.knobs = {
      stopMs: 0,
      listRunningOnly: false,
      cutDownMs: 0,
      cutRaises: false,
      frameMs: 20,
      pullLayers: [3000000, 1000000],
      images: ['registry.sim/android:12'],
      phoneModels: [
        { id: 101, name: 'Pixel 7', android_version: '13', currentVersion: 2 },
        { id: 102, name: 'Mi 11', android_version: '12', currentVersion: 0 },
      ],
      localModels: [{ name: 'local-pixel' }],
      countries: [
        { countryName: '中国', countryCode: 'CN' },
        { countryName: '美国', countryCode: 'US' },
      ],
      changeImageScript: null,
    };
    this.tasks = new Map(); // taskId -> change-image task
    this.listeners = new Map(); // record id -> http.Server on its API host port
    this.taskSeq = 0;
  }

  get records() {
    return this.android.records;
  }

  setKnobs(body) {
    for (const k of Object.keys(this.knobs)) if (body[k] !== undefined) this.knobs[k] = body[k];
  }

  handles(method, url) {
    return PATHS.includes(url.pathname) || (url.pathname === '/android' && (method === 'POST' || method === 'PUT'));
  }

  // The change-image task ids are this module's; other task ids belong to the install jobs.
  claims(url) {
    return url.pathname === '/android/task-status' && this.tasks.has(url.searchParams.get('taskId') || '');
  }

  // Plain GET /android lists running ones only when asked to.
  visible(list, url) {
    if (!this.knobs.listRunningOnly || url.searchParams.get('running') === 'false') return list;
    return list.filter((r) => r.status === 'running');
  }

  async serve(req, res, url, json, send) {
    const p = url.pathname;
    const m = req.method;
    const body = json || {};
    if ((p === '/android' || p === '/androidV2') && m === 'POST') return send(200, this.create(body, p === '/android' ? 'V3' : 'V2'));
    if ((p === '/android' || p === '/androidV2') && m === 'PUT') return send(200, await this.reset(body, p === '/android'));
    if (p === '/android/image' && m === 'GET') return send(200, OK({ list: this.knobs.images.map((u) => this.imageRecord(u)) }));
    if (p === '/android/phoneModel' && m === 'GET') return send(200, OK({ list: this.knobs.phoneModels }));
    if (p === '/phoneModel' && m === 'GET') return send(200, OK({ list: this.knobs.localModels }));
    if (p === '/android/countryCode' && m === 'GET') return send(200, OK({ list: this.knobs.countries }));
    if (p === '/android/switchImage' && m === 'POST') return send(200, await this.switchImage(body));
    if (p === '/android/change-image' && m === 'POST') return send(200, this.changeImage(body));
    if (p === '/android/task-status' && m === 'GET') return send(200, this.taskStatus(url.searchParams.get('taskId')));
    if (p === '/android/pullImage' && m === 'POST') return this.stream(res, 'pullImage', (emit) => this.pull(body.imageUrl, emit));
    if (/^\/android(V2)?\/copy$/.test(p) && m === 'GET') {
      const q = url.searchParams;
      return this.stream(res, 'copy', (emit) => this.copy(q.get('name'), Number(q.get('indexNum')), Number(q.get('count')) || 1, p.startsWith('/androidV2') ? 'V2' : 'V3', emit));
    }
    return send(404, { code: 404, msg: `no route ${m} ${p}` });
  }

  imageRecord(url) {
    const id = crypto.createHash('sha256').update(url).digest('hex');
    return { id: `sha256:${id}`, imageUrl: url, size: 2147483648, created: '2026-01-01 00:00:00' };
  }

  slotBindings(slot) {
    const base = 29900 + 100 * slot;
    return bindingsOf([
      [5555, 0], [9082, 1], [9083, 2], [10000, 3],
    ].map(([c, o]) => ({ containerPort: c, hostPort: base + o, protocol: 'tcp' })).concat([{ containerPort: 10001, hostPort: base + 4, protocol: 'udp' }]));
  }

  // A new container record: never started ("created"), a new id, the payload's settings.
  newRecord(name, indexNum, androidType, image, fields) {
    const now = new Date();
    const rec = this.android.add({ name, indexNum, status: 'exited' });
    Object.assign(rec, fields, { id: newContainerId(), name, indexNum, androidType, image, status: 'created', started: '', cpuUsage: 0, memUsage: 0 });
    rec.created = now.toISOString().replace('T', ' ').slice(0, 19);
    return rec;
  }

  create(body, androidType) {
    const slot = Number(body.indexNum) || 1;
    const name = String(body.name || `android-${slot}-${Date.now()}`);
    const bindings = body.portMappings?.length ? bindingsOf(body.portMappings) : this.slotBindings(slot);
    const firstPort = hostPorts({ portBindings: bindings })[0] ?? 29900 + 100 * slot;
    const fi = this.android.faults.findIndex((f) => f.op === 'create');
    if (fi >= 0) {
      const [f] = this.android.faults.splice(fi, 1);
      this.newRecord(name, slot, androidType, body.imageUrl, { portBindings: bindings });
      if (f.kind === 'name') return { code: 500, message: this.nameTaken(name) };
      return { code: 500, message: `Error response from daemon: driver failed programming external connectivity on endpoint ${name}: ${portTaken(firstPort)}` };
    }
    if (!this.knobs.images.includes(body.imageUrl)) return { code: 500, message: `Error response from daemon: No such image: ${body.imageUrl}` };
    if (this.records.some((r) => r.name === name)) return { code: 500, message: this.nameTaken(name) };
    const fields = { portBindings: bindings };
    for (const k of SETTINGS) if (body[k] !== undefined) fields[k] = body[k];
    const rec = this.newRecord(name, slot, androidType, body.imageUrl, fields);
    return OK({ id: rec.id, name: rec.name });
  }

  nameTaken(name) {
    const other = this.records.find((r) => r.name === name);
    return `Error response from daemon: Conflict. The container name "/${name}" is already in use by container "${other?.id ?? newContainerId()}". You have to remove (or rename) that container to be able to reuse that name.`;
  }

  async reset(body, v3) {
    const rec = this.records.find((r) => r.name === body.name);
    if (!rec) return { code: 404, message: `no instance ${body.name}` };
    await this.release(rec, { wipe: true });
    rec.status = 'exited';
    rec.wipes = (rec.wipes || 0) + 1; // data wiped
    if (v3 && body.countryCode) rec.countryCode = body.countryCode;
    if (body.start !== false) {
      const refused = await this.bind(rec);
      if (refused) return { code: 500, message: refused };
      rec.status = 'running';
    }
    return OK();
  }

  // Before a start: every host port must be free of other running containers and of other listeners.
  // Answers the box's refusal text, or null once the record holds its ports.
  async bind(rec) {
    const mine = hostPorts(rec);
    for (const other of this.records) {
      if (other === rec || other.status !== 'running') continue;
      const clash = hostPorts(other).find((p) => mine.includes(p));
      if (clash) return `Error response from daemon: driver failed programming external connectivity on endpoint ${rec.name}: ${portTaken(clash)}`;
    }
    // A live box's container runs as a sandboxed instance, which serves its own ports.
    if (this.android.box.live) return this.android.box.live.up(rec);
    const api = Number(rec.portBindings?.['9082/tcp']?.[0]?.HostPort);
    // A record added with its own instance API serves the port itself while it runs.
    if (!api || this.listeners.has(rec.id) || this.android.apis.has(rec.name)) return null;
    const server = http.createServer((req, res) => {
      const text = JSON.stringify(OK({ name: rec.name }));
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    });
    try {
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen({ host: this.android.box.ip, port: api, exclusive: true }, resolve);
      });
    } catch {
      // A sandboxed instance of this slot serves the port already: it stays the one listening.
      if (this.sandboxSlotPort(api)) return null;
      return `Error response from daemon: driver failed programming external connectivity on endpoint ${rec.name}: ${portTaken(api)}`;
    }
    this.listeners.set(rec.id, server);
    return null;
  }

  sandboxSlotPort(port) {
    return [...this.android.box.instances.values()].some((i) => i.base + 1 === port);
  }

  // A stopped container gives its ports up (a live one's sandbox stops; `wipe`: its data goes with it).
  async release(rec, { wipe = false } = {}) {
    await this.android.box.live?.down(rec, { wipe });
    await this.closeListener(rec);
  }

  async closeListener(rec) {
    const server = this.listeners.get(rec.id);
    if (!server) return;
    this.listeners.delete(rec.id);
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
  }

  // A stop that takes stopMs to leave "running".
  stopLater(rec) {
    const done = () => {
      rec.status = 'exited';
      void this.release(rec);
    };
    if (this.knobs.stopMs > 0) setTimeout(done, this.knobs.stopMs);
    else done();
  }

  // At the box's stop, after its sandboxes are gone.
  async stopAll() {
    await Promise.all([...this.records].map((r) => this.closeListener(r)));
  }

  // Replaces the container: same name and slot, new id, the payload's image and settings.
  async switchImage(body) {
    const i = this.records.findIndex((r) => r.name === body.name);
    if (i < 0) return { code: 404, message: `no instance ${body.name}` };
    if (!this.knobs.images.includes(body.imageUrl)) return { code: 500, message: `Error response from daemon: No such image: ${body.imageUrl}` };
    const old = this.records[i];
    await this.release(old);
    this.records.splice(i, 1);
    const fields = { portBindings: body.portMappings?.length ? bindingsOf(body.portMappings) : old.portBindings };
    for (const k of SETTINGS) fields[k] = body[k] !== undefined ? body[k] : old[k];
    if (body.qlmBridgeName) fields.networkName = body.qlmBridgeName;
    const rec = this.newRecord(old.name, old.indexNum, old.androidType, body.imageUrl, fields);
    this.android.box.backups.carryFiles(old, rec, { move: true }); // the data partition stays
    if (body.start) {
      const refused = await this.bind(rec);
      if (refused) return { code: 500, message: refused };
      rec.status = 'running';
    }
    return OK();
  }

  changeImage(body) {
    const names = Array.isArray(body.containerNames) ? body.containerNames : [];
    if (!names.length || !body.image) return { code: 400, message: 'containerNames and image are required' };
    const taskId = `sim-change-${++this.taskSeq}-${crypto.randomBytes(4).toString('hex')}`;
    this.tasks.set(taskId, { names, image: body.image, reads: 0, applied: new Set() });
    return OK({ taskId });
  }

  // Each read advances the task one step: the script's, or one name switched per read.
  taskStatus(taskId) {
    const task = this.tasks.get(taskId || '');
    if (!task) return { code: 404, message: 'task not found' };
    const n = task.reads++;
    const script = this.knobs.changeImageScript;
    let data;
    if (script?.length) {
      const step = script[Math.min(n, script.length - 1)];
      if (step.fail) return { code: step.fail.code ?? 500, message: step.fail.message ?? 'task read failed' };
      data = { ...step };
    } else {
      const processed = Math.min(n + 1, task.names.length);
      const done = task.names.slice(0, processed);
      const known = done.filter((x) => this.records.some((r) => r.name === x));
      const failedMap = Object.fromEntries(done.filter((x) => !known.includes(x)).map((x) => [x, `container ${x} not found`]));
      data = { total: task.names.length, processed, status: processed === task.names.length ? 'success' : 'running', successNames: known, failedMap };
    }
    for (const name of data.successNames || []) {
      if (task.applied.has(name)) continue;
      task.applied.add(name);
      const old = this.records.find((r) => r.name === name);
      if (old) void this.switchImage({ name, imageUrl: task.image, start: old.status === 'running' }).catch(() => {});
    }
    return OK(data);
  }

  // Runs an event stream with the route's faults: an error event or a stall after the first frame.
  async stream(res, op, body) {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    const fault = this.android.faults.find((f) => f.op === op);
    let sent = 0;
    let cut = false;
    const emit = async (obj) => {
      if (cut || res.destroyed) throw new Error('stream closed');
      res.write(`data: ${JSON.stringify(obj)}\n\n`);
      sent += 1;
      if (fault && sent === 1) {
        cut = true;
        if (fault.event === 'error') res.end(`event: error\ndata: ${JSON.stringify({ msg: fault.message ?? `${op} failed`, message: fault.message ?? `${op} failed` })}\n\n`);
        throw new Error('fault');
      }
      await sleep(this.knobs.frameMs);
    };
    try {
      await body(emit);
      res.end();
    } catch (e) {
      if (!cut && !res.destroyed) res.end(`event: error\ndata: ${JSON.stringify({ msg: e.message, message: e.message })}\n\n`);
    }
  }

  // Docker-like pull frames: per layer downloading in quarters, extracting, complete; then the image is local.
  async pull(imageUrl, emit) {
    if (!imageUrl) throw new Error('imageUrl is required');
    await emit({ status: `Pulling from ${imageUrl.split(':')[0]}`, id: imageUrl.split(':').pop() });
    const layers = this.knobs.pullLayers.map((total, i) => ({ id: `layer${i + 1}`, total }));
    for (const l of layers) await emit({ status: 'Pulling fs layer', id: l.id, progressDetail: {} });
    for (const q of [1, 2, 3, 4])
      for (const l of layers) await emit({ status: 'Downloading', id: l.id, progressDetail: { current: Math.round((l.total * q) / 4), total: l.total } });
    for (const l of layers) {
      await emit({ status: 'Extracting', id: l.id, progressDetail: { current: l.total, total: l.total } });
      await emit({ status: 'Pull complete', id: l.id, progressDetail: {} });
    }
    if (!this.knobs.images.includes(imageUrl)) this.knobs.images.push(imageUrl);
    await emit({ status: `Status: Downloaded newer image for ${imageUrl}` });
  }

  // Copies of a source into a slot: "copying" and "success" per copy, then "done" with the names.
  async copy(sourceName, slot, count, androidType, emit) {
    const src = this.records.find((r) => r.name === sourceName);
    if (!src) throw new Error(`no instance ${sourceName}`);
    if (!(slot >= 1)) throw new Error('indexNum is required');
    const made = [];
    for (let i = 1; i <= count; i++) {
      await emit({ status: 'copying', current: i, total: count, message: `正在复制 ${i}/${count}` });
      let n = i;
      while (this.records.some((r) => r.name === `${sourceName}_copy_${n}`)) n += 1;
      const fields = { portBindings: this.slotBindings(slot) };
      for (const k of SETTINGS) if (src[k] !== undefined) fields[k] = src[k];
      const rec = this.newRecord(`${sourceName}_copy_${n}`, slot, src.androidType || androidType, src.image, fields);
      this.android.box.backups.carryFiles(src, rec);
      made.push(rec.name);
      await emit({ status: 'success', current: i, total: count, name: rec.name, message: rec.id });
    }
    await emit({ status: 'done', success: made });
  }

  // After an upgrade stream was cut: maybe raise the version, and stay down for cutDownMs.
  async afterCut() {
    if (this.knobs.cutRaises) this.android.currentVersion = this.android.latestVersion;
    if (this.knobs.cutDownMs > 0) {
      await this.android.goDown();
      setTimeout(() => void this.android.comeUp().catch(() => {}), this.knobs.cutDownMs);
    }
  }
}
