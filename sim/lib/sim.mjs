// The simulator: boxes on their own loopback addresses, their instances, and the control API that
// tests use to arrange them and read what happened.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { Box } from './box.mjs';
import { Tarpit } from './tarpit.mjs';
import { Instance, STATES } from './instance.mjs';
import { settingsOf } from './instance_settings_api.mjs';
import { Services } from './services.mjs';
import { describeApps, seedApps } from './instance_apps_api.mjs';
import { ScreenHostLink } from './screen_host_link.mjs';

const MAX_BODY = 1024 * 1024;
const PREWARM = fileURLToPath(new URL('../sandbox/prewarm.mjs', import.meta.url));

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export class Sim {
  constructor({ tmpDir, cacheDir, ipFrom = 2, ipTo = 254 } = {}) {
    this.tmpDir = tmpDir || fs.mkdtempSync(path.join(os.tmpdir(), 'sim-'));
    this.ownTmp = !tmpDir;
    if (this.ownTmp) fs.writeFileSync(path.join(this.tmpDir, 'owner.pid'), String(process.pid));
    this.cacheDir = cacheDir || path.join(os.tmpdir(), 'sim-media-cache');
    fs.mkdirSync(this.cacheDir, { recursive: true });
    this.ipFrom = ipFrom;
    this.ipTo = ipTo;
    this.boxes = new Map(); // id -> Box
    this.tarpits = new Map(); // id -> Tarpit
    this.tarpitCount = 0;
    this.control = null;
    this.controlUrl = null;
    this.services = new Services(this);
    this.screenHost = new ScreenHostLink(this.cacheDir);
  }

  // Removes the directories of simulators that died without stopping (killed test runs).
  static reapStale() {
    for (const name of fs.readdirSync(os.tmpdir())) {
      if (!name.startsWith('sim-')) continue;
      const dir = path.join(os.tmpdir(), name);
      let pid;
      try { pid = Number(fs.readFileSync(path.join(dir, 'owner.pid'), 'utf8')); } catch { continue; }
      try {
        process.kill(pid, 0);
      } catch (e) {
        if (e.code === 'ESRCH') fs.rmSync(dir, { recursive: true, force: true });
      }
    }
  }

  static async start(opts = {}) {
    try { Sim.reapStale(); } catch {}
    const sim = new Sim(opts);
    if (opts.controlPort !== undefined && opts.controlPort !== null) await sim.listen(opts.controlPort);
    return sim;
  }

  async listen(port = 0) {
    this.control = http.createServer((req, res) => this.serve(req, res));
    await new Promise((resolve, reject) => {
      this.control.once('error', reject);
      this.control.listen({ host: '127.0.0.1', port }, resolve);
    });
    this.controlUrl = `http://127.0.0.1:${this.control.address().port}`;
    return this.controlUrl;
  }

  async createBox(opts = {}) {
    if (!opts.ip) {
      // Another simulator may hold an address of the range; take the next free one.
      for (let n = this.ipFrom; n <= this.ipTo; n++) {
        const ip = `127.0.0.${n}`;
        if (this.boxes.has(ip)) continue;
        try {
          return await this.createBox({ ...opts, ip, claimRequired: true });
        } catch (e) {
          if (e.code !== 'EADDRINUSE') throw e;
        }
      }
      throw new HttpError(409, 'no free box address left in the range');
    }
    const { ip } = opts;
    if (!/^127\.\d+\.\d+\.\d+$/.test(ip) || ip === '127.0.0.1') throw new HttpError(400, 'a box needs its own 127.x.y.z address other than 127.0.0.1');
    if (this.boxes.has(ip)) throw new HttpError(409, `box ${ip} exists`);
    const { claimRequired = false, ...boxOpts } = opts;
    const box = new Box(this, { ...boxOpts, ip });
    await box.start({ claimRequired });
    this.boxes.set(box.id, box);
    return box;
  }

  async removeBox(id) {
    const box = this.box(id);
    this.boxes.delete(id);
    await box.stop();
  }

  box(id) {
    const b = this.boxes.get(id);
    if (!b) throw new HttpError(404, `no box ${id}`);
    return b;
  }

  instance(id) {
    for (const b of this.boxes.values()) for (const i of b.instances.values()) if (i.id === id) return i;
    throw new HttpError(404, `no instance ${id}`);
  }

  async createInstance(boxId, opts = {}) {
    const box = this.box(boxId);
    const slot = opts.slot ?? [...Array(box.slots).keys()].map((n) => n + 1).find((n) => !box.instances.has(n));
    if (!Number.isInteger(slot) || slot < 1 || slot > box.slots) throw new HttpError(400, `slot must be 1 to ${box.slots}`);
    if (box.instances.has(slot)) throw new HttpError(409, `slot ${slot} is taken`);
    if (opts.state && !STATES.includes(opts.state)) throw new HttpError(400, `state must be one of ${STATES.join(', ')}`);
    const inst = new Instance(this, box, { ...opts, slot });
    box.instances.set(slot, inst);
    try {
      await inst.start();
    } catch (e) {
      box.instances.delete(slot);
      await inst.stop().catch(() => {});
      throw e;
    }
    return inst;
  }

  async removeInstance(id) {
    const inst = this.instance(id);
    inst.box.instances.delete(inst.slot);
    await inst.stop();
    fs.rmSync(inst.dir, { recursive: true, force: true });
  }

  // Encodes the test media for stream sizes ("WxH@FPS", the size after max_size) in a child
  // process, so that the first stream of a test does not wait for ffmpeg.
  prewarm(sizes = []) {
    return new Promise((resolve, reject) => {
      const p = spawn(process.execPath, [PREWARM, this.cacheDir, ...sizes], { stdio: ['ignore', 'ignore', 'pipe'] });
      let err = '';
      p.stderr.on('data', (d) => (err += d));
      p.on('exit', (code) => (code === 0 ? resolve() : reject(new HttpError(400, err.trim() || `prewarm failed (${code})`))));
    });
  }

  async stop() {
    const boxes = [...this.boxes.values()];
    this.boxes.clear();
    await this.services.stop();
    await Promise.all(boxes.map((b) => b.stop().catch(() => {})));
    const pits = [...this.tarpits.values()];
    this.tarpits.clear();
    await Promise.all(pits.map((t) => t.stop()));
    await this.screenHost.stop();
    if (this.control) {
      this.control.closeAllConnections();
      await new Promise((r) => this.control.close(r));
      this.control = null;
    }
    if (this.ownTmp) fs.rmSync(this.tmpDir, { recursive: true, force: true });
  }

  async serve(req, res) {
    const send = (status, obj) => {
      const body = JSON.stringify(obj);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
    };
    try {
      const chunks = [];
      let size = 0;
      for await (const c of req) {
        size += c.length;
        if (size > MAX_BODY) throw new HttpError(413, 'body too large');
        chunks.push(c);
      }
      const text = Buffer.concat(chunks).toString('utf8');
      let body = {};
      if (text.trim()) {
        try { body = JSON.parse(text); } catch { throw new HttpError(400, 'body is not JSON'); }
      }
      const url = new URL(req.url, 'http://127.0.0.1');
      send(200, await this.route(req.method, url, body));
    } catch (e) {
      send(e.status || (e.code === 'EADDRINUSE' ? 409 : 500), { error: e.message });
    }
  }

  async route(method, url, body) {
    const parts = url.pathname.split('/').filter(Boolean).map(decodeURIComponent);
    const [a, id, sub] = parts;
    const is = (m, n) => method === m && parts.length === n;
    if (a === 'health' && is('GET', 1)) return { ok: true };
    if (a === 'shutdown' && is('POST', 1)) {
      setImmediate(() => this.stop().then(() => this.onShutdown && this.onShutdown()));
      return { ok: true };
    }
    if (a === 'prewarm' && is('POST', 1)) {
      await this.prewarm(body.sizes || []);
      return { ok: true };
    }
    const served = await this.services.route(method, parts, body);
    if (served !== undefined) return served;
    if (a === 'boxes') {
      if (is('GET', 1)) return [...this.boxes.values()].map((b) => b.describe());
      if (is('POST', 1)) return (await this.createBox(body)).describe();
      if (is('GET', 2)) return this.box(id).describe();
      if (is('DELETE', 2)) { await this.removeBox(id); return { ok: true }; }
      if (sub === 'instances' && is('POST', 3)) return (await this.createInstance(id, body)).describe();
      if (sub === 'routes' && is('POST', 3)) {
        const { path: p, ...knobs } = body;
        if (!p) throw new HttpError(400, 'path is required');
        this.box(id).setRoute(p, knobs);
        return { ok: true };
      }
      if (sub === 'requests' && is('GET', 3)) return this.box(id).requests;
      if (sub === 'android' && is('POST', 3)) return this.box(id).android.control(body);
      if (sub === 'instance-apps' && is('GET', 3)) return describeApps(this.box(id).android.apis.get(url.searchParams.get('name')) ?? {});
    }
    if (a === 'tarpits') {
      // POST {from: "127.0.0.2", to: "127.0.0.254", port} -> {id, port, bound, skipped, accepted, open, peak}
      if (is('POST', 1)) {
        const pit = new Tarpit(body);
        await pit.start();
        const pitId = String(++this.tarpitCount);
        this.tarpits.set(pitId, pit);
        return { id: pitId, ...pit.describe() };
      }
      const pit = this.tarpits.get(id);
      if (!pit) throw new HttpError(404, `no tarpit ${id}`);
      if (is('GET', 2)) return { id, ...pit.describe() };
      if (is('DELETE', 2)) { this.tarpits.delete(id); await pit.stop(); return { ok: true }; }
    }
    if (a === 'instances') {
      const inst = this.instance(id);
      if (is('GET', 2)) return inst.describe();
      if (is('DELETE', 2)) { await this.removeInstance(id); return { ok: true }; }
      if (sub === 'state' && is('POST', 3)) {
        await inst.setState(body.state, { bootDelayMs: body.bootDelayMs, bootMode: body.bootMode });
        return inst.describe();
      }
      if (sub === 'knobs' && is('POST', 3)) {
        try { inst.setKnobs(body); } catch (e) { throw new HttpError(400, e.message); }
        return inst.describe();
      }
      if (sub === 'routes' && is('POST', 3)) {
        const { path: p, ...knobs } = body;
        if (!p) throw new HttpError(400, 'path is required');
        if (!Object.keys(knobs).length) inst.apiRoutes.delete(p);
        else inst.apiRoutes.set(p, { ...(inst.apiRoutes.get(p) || {}), ...knobs });
        return { ok: true };
      }
      if (sub === 'logs' && is('GET', 3)) return inst.readLogs(url.searchParams.get('kind'));
      if (sub === 'settings' && is('GET', 3)) return settingsOf(inst);
      if (sub === 'clipboard' && is('POST', 3)) return inst.serverCommand({ op: 'clipboard', text: String(body.text ?? '') });
      if (sub === 'file' && is('GET', 3)) return inst.fileInfo(url.searchParams.get('path') || '/');
      if (sub === 'shell' && is('POST', 3)) return runShell(inst, String(body.cmd ?? ''));
      if (sub === 'editor' && is('GET', 3)) return inst.readEditor();
      if (sub === 'apps' && is('POST', 3)) return seedApps(inst, body);
      if (sub === 'apps' && is('GET', 3)) return describeApps(inst);
      if (sub === 'editor' && is('POST', 3)) return inst.writeEditor(body);
    }
    throw new HttpError(404, `no endpoint ${method} ${url.pathname}`);
  }
}

// Runs a set-up command in the instance without going through adb.
function runShell(inst, cmd) {
  return new Promise((resolve) => {
    const p = inst.sandbox.spawnInside(['/bin/sh', '-c', cmd], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    p.stdout.on('data', (d) => (stdout += d));
    p.stderr.on('data', (d) => (stderr += d));
    p.on('close', (code) => resolve({ exit: code, stdout, stderr }));
  });
}
