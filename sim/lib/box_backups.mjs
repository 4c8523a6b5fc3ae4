// A box's backup store and its instance backups and restores, for the record instances of box_android:
// - GET /backup[?name=] lists the store {list:[{name, size ("532K", "0B"), mtimestamp}]}; DELETE /backup?name=.
// - POST /android/export and /androidV2/export {name, exportName?}: progress frames config … resize2fs, gzip and
//   pack with current/total, complete {exportName}; the package ("<exportName>.tar.gz", else
//   "<name>-YYYYMMDDHH-xxxxxx.tar.gz") is a real .tar.gz of the container's files (Debian's tar); a same name
//   overwrites.
// - POST /android/importLocal {backupName, indexNum, name?, start, …}, /android(V2)/importByUrl {url, …} and the
//   uploaded /android(V2)/import restore for real: frames verify … start, complete {name}; a new container in
//   indexNum with the package's files, started when asked (stopping the slot's running one); a taken name fails
//   with the error frame "容器名已存在". importByUrl reads http://127.0.0.1:<its port>/backup/download as its own
//   store and fetches other loopback addresses over HTTP.
// - GET /android/bootStatus/<name>: {bootStatus: 200} once booted (boot delay knob), else 100.
// Control (POST /boxes/{ip}/backups), one of:
//   {op:"seed", name, size?, sizeText?, mtimestamp?, seed?}: a package in the store (seeded bytes; sizeText
//       overrides the listed size, e.g. "0B")
//   {op:"files", name, files:{path: text}}: files of a container, in its /sdcard (read back with {op:"read", name};
//       a running live container's are its instance's)
//   {op:"read", name} -> {path: text} of the container's files
//   {op:"knobs", bootDelayMs?, fetchFails?: text|null, errorAt?: stage|null, errorMsg?, noComplete?, plainJson?,
//       frameDelayMs?, rateBps?: download rate of /backup/download|null,
//       holdAt?: {stage, current?, ms}|null: the stream stays silent for ms after that frame}
//   {op:"dropPort", name, port:"9082/tcp"}: the container loses that port binding
import fs from 'node:fs';
import path from 'node:path';
import http from 'node:http';
import crypto from 'node:crypto';
import { spawn } from 'node:child_process';
import { readBody, sleep } from './net_util.mjs';

const OK = (data = null) => ({ code: 200, msg: 'success', data });
const EXPORT_PREPARE = ['config', 'snapshot', 'pause', 'sync', 'unpause', 'e2fsck', 'resize2fs'];
const DEFAULT_KNOBS = { bootDelayMs: 0, fetchFails: null, errorAt: null, errorMsg: null, noComplete: false, plainJson: false, frameDelayMs: 0, rateBps: null, holdAt: null };

// The box's own size text: "0B", "532K", "1.2G" (one decimal below 10).
export function sizeText(bytes) {
  const units = ['B', 'K', 'M', 'G', 'T'];
  let v = bytes;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  if (i === 0) return `${bytes}B`;
  return `${v < 10 ? (Math.round(v * 10) / 10).toString() : Math.round(v)}${units[i]}`;
}

function run(cmd, args) {
  return new Promise((resolve, reject) => {
    const p = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    p.stderr.on('data', (d) => (err += d));
    p.on('error', reject);
    p.on('close', (code) => (code === 0 ? resolve() : reject(new Error(`${cmd} failed: ${err.trim() || code}`))));
  });
}

const pad2 = (n) => String(n).padStart(2, '0');
const autoName = (name, d = new Date()) =>
  `${name}-${d.getFullYear()}${pad2(d.getMonth() + 1)}${pad2(d.getDate())}${pad2(d.getHours())}-${crypto.randomBytes(3).toString('hex')}`;

export class BoxBackups {
  constructor(box) {
    this.box = box;
    this.meta = new Map(); // package name -> {mtimestamp, sizeText?}
    this.bootAt = new Map(); // container name -> ms when booted
    this.knobs = { ...DEFAULT_KNOBS };
    this.root = null;
  }

  dir(...parts) {
    if (!this.root) this.root = fs.mkdtempSync(path.join(this.box.sim.tmpDir, `backups-${this.box.ip}-`));
    const p = path.join(this.root, ...parts);
    fs.mkdirSync(p, { recursive: true });
    return p;
  }

  containerDir(rec) {
    return this.dir('containers', rec.id);
  }

  // Where a container's files are now: a running live container's are its instance's.
  cardOf(rec) {
    return this.box.live?.card(rec) ?? path.join(this.containerDir(rec), 'sdcard');
  }

  // A container's files go with it to a new container: moved when an image switch replaces it, copied for a copy.
  carryFiles(from, to, { move = false } = {}) {
    this.box.live?.sync(from);
    const src = path.join(this.containerDir(from), 'sdcard');
    if (!fs.existsSync(src)) return;
    const dst = path.join(this.containerDir(to), 'sdcard');
    fs.rmSync(dst, { recursive: true, force: true });
    if (move) fs.renameSync(src, dst);
    else fs.cpSync(src, dst, { recursive: true });
  }

  get store() {
    return this.box.transfers.backups;
  }

  record(name) {
    return this.box.android.records.find((r) => r.name === name);
  }

  control(body) {
    switch (body.op) {
      case 'seed': {
        const name = String(body.name);
        const r = this.box.transfers.control({ op: 'backup', name, size: body.size ?? 0, seed: body.seed });
        this.meta.set(name, { mtimestamp: Number(body.mtimestamp ?? Math.floor(Date.now() / 1000)), sizeText: body.sizeText });
        return r;
      }
      case 'files': {
        const rec = this.record(body.name);
        if (!rec) throw Object.assign(new Error(`no instance ${body.name}`), { status: 404 });
        const card = this.cardOf(rec);
        for (const [p, text] of Object.entries(body.files || {})) {
          const file = path.join(card, path.normalize(`/${p}`));
          fs.mkdirSync(path.dirname(file), { recursive: true });
          fs.writeFileSync(file, String(text));
        }
        return { ok: true };
      }
      case 'read': {
        const rec = this.record(body.name);
        if (!rec) throw Object.assign(new Error(`no instance ${body.name}`), { status: 404 });
        return readTree(this.cardOf(rec));
      }
      case 'knobs':
        for (const k of Object.keys(DEFAULT_KNOBS)) if (body[k] !== undefined) this.knobs[k] = body[k];
        if (body.rateBps !== undefined)
          this.box.transfers.control({ op: 'fault', path: '/backup/download', fault: body.rateBps ? { rateBps: body.rateBps } : null });
        return { ok: true };
      case 'dropPort': {
        const rec = this.record(body.name);
        if (!rec) throw Object.assign(new Error(`no instance ${body.name}`), { status: 404 });
        rec.portBindings = { ...rec.portBindings };
        delete rec.portBindings[body.port || '9082/tcp'];
        return rec;
      }
      default:
        throw Object.assign(new Error(`unknown backups op ${body.op}`), { status: 400 });
    }
  }

  handles(method, url) {
    const p = url.pathname;
    return (
      p === '/backup' ||
      /^\/android(V2)?\/(export|importByUrl)$/.test(p) ||
      p === '/android/importLocal' ||
      (method === 'GET' && p.startsWith('/android/bootStatus/'))
    );
  }

  list(filter) {
    const out = [];
    for (const [name, b] of this.store) {
      if (filter && name !== filter) continue;
      const m = this.meta.get(name) || {};
      out.push({ name, size: m.sizeText ?? sizeText(b.size), mtimestamp: m.mtimestamp ?? Math.floor(Date.now() / 1000) });
    }
    return out.sort((a, b) => b.mtimestamp - a.mtimestamp || a.name.localeCompare(b.name));
  }

  async serve(req, res, url, entry) {
    const raw = await readBody(req);
    let json = {};
    if (raw.length) {
      try {
        json = JSON.parse(raw.toString('utf8'));
        entry.body = json;
      } catch {
        entry.bodyText = raw.toString('utf8');
      }
    }
    const send = (value) => {
      const text = JSON.stringify(value);
      entry.status = 200;
      res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    };
    const p = url.pathname;
    if (p === '/backup' && req.method === 'GET') return send(OK({ list: this.list(url.searchParams.get('name')) }));
    if (p === '/backup' && req.method === 'DELETE') {
      const name = url.searchParams.get('name') ?? '';
      if (!this.store.has(name)) return send({ code: 404, message: `备份不存在: ${name}` });
      this.store.delete(name);
      this.meta.delete(name);
      return send(OK());
    }
    if (p.startsWith('/android/bootStatus/')) {
      const name = decodeURIComponent(p.slice('/android/bootStatus/'.length));
      const rec = this.record(name);
      if (!rec) return send({ code: 404, message: `no instance ${name}` });
      const booted = rec.status === 'running' && Date.now() >= (this.bootAt.get(name) ?? 0);
      return send(OK({ bootStatus: booted ? 200 : 100 }));
    }
    if (this.knobs.plainJson) return send({ code: 500, message: '盒子内部错误' });
    const frames = new FrameWriter(res, entry, this.knobs);
    try {
      if (p.endsWith('/export')) await this.exportContainer(json, frames);
      else if (p === '/android/importLocal') await this.restoreFromStore(String(json.backupName ?? ''), json, frames, null);
      else await this.importByUrl(json, frames, p.startsWith('/androidV2/') ? 'V2' : null);
    } catch (e) {
      frames.error(e.message);
    }
    frames.end();
  }

  async exportContainer(body, frames) {
    const rec = this.record(String(body.name ?? ''));
    if (!rec) throw new Error(`容器不存在: ${body.name}`);
    const given = String(body.exportName ?? '').trim();
    const base = given ? given.replace(/\.tar\.gz$/i, '') : autoName(rec.name);
    const pkg = `${base}.tar.gz`;
    for (const stage of EXPORT_PREPARE) await frames.send({ stage, msg: stage });
    this.box.live?.sync(rec);
    const root = this.containerDir(rec);
    fs.mkdirSync(path.join(root, 'sdcard'), { recursive: true });
    fs.writeFileSync(path.join(root, 'sim-meta.json'), JSON.stringify({ name: rec.name, androidType: rec.androidType }));
    const file = path.join(this.dir('store'), crypto.randomBytes(6).toString('hex'));
    await frames.send({ stage: 'gzip', msg: '压缩镜像', current: 0, total: 10 });
    await run('tar', ['-czf', file, '-C', root, 'sdcard', 'sim-meta.json']);
    await frames.send({ stage: 'gzip', msg: '压缩镜像', current: 10, total: 10 });
    await frames.send({ stage: 'collect', msg: '收集' });
    for (const current of [0, 5, 10]) await frames.send({ stage: 'pack', msg: '打包', current, total: 10 });
    const old = this.store.get(pkg);
    if (old?.file) fs.rmSync(old.file, { force: true });
    this.box.transfers.control({ op: 'backup', name: pkg, file });
    this.meta.set(pkg, { mtimestamp: Math.floor(Date.now() / 1000) });
    await frames.send({ stage: 'complete', msg: '导出完成', exportName: base }, true);
  }

  // `type`: the generation the path asks for ("V2" on /androidV2), else the package's own.
  async importByUrl(body, frames, type) {
    let target;
    try {
      target = new URL(String(body.url ?? ''));
    } catch {
      throw new Error('下载备份文件失败: 地址无效');
    }
    if (this.knobs.fetchFails) throw new Error(`下载备份文件失败: ${this.knobs.fetchFails}`);
    const own = target.hostname === '127.0.0.1' && Number(target.port || 80) === this.box.apiPort && target.pathname === '/backup/download';
    if (own) return this.restoreFromStore(target.searchParams.get('name') ?? '', body, frames, type);
    if (!/^127\./.test(target.hostname)) throw new Error('下载备份文件失败: 只取回环地址');
    const file = path.join(this.dir('fetched'), crypto.randomBytes(6).toString('hex'));
    try {
      await fetchTo(target, file);
      await this.restoreFile(file, body, frames, type);
    } finally {
      fs.rmSync(file, { force: true });
    }
  }

  async restoreFromStore(name, body, frames, type) {
    const b = this.store.get(name);
    if (!b) throw new Error(`备份不存在: ${name}`);
    if (!b.file) throw new Error('备份包不是有效的归档');
    return this.restoreFile(b.file, body, frames, type);
  }

  // The console's upload (/android(V2)/import): the body already saved to a file, the options in the query.
  async restoreUpload(file, url, v2, res, entry) {
    const q = url.searchParams;
    const body = {
      indexNum: Number(q.get('indexNum') || 1),
      name: q.get('name') || undefined,
      start: q.get('start') === 'true',
    };
    const frames = new FrameWriter(res, entry, this.knobs);
    if (this.knobs.plainJson) {
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ code: 500, message: '盒子内部错误' }));
      return;
    }
    try {
      await this.restoreFile(file, body, frames, v2 ? 'V2' : null);
    } catch (e) {
      frames.error(e.message);
    }
    frames.end();
  }

  async restoreFile(file, body, frames, type) {
    await frames.send({ stage: 'verify', msg: '校验', progress: 0 });
    const work = this.dir('work', crypto.randomBytes(6).toString('hex'));
    try {
      try {
        await run('tar', ['-xzf', file, '-C', work]);
      } catch {
        throw new Error('备份包校验失败');
      }
      let inner = {};
      try {
        inner = JSON.parse(fs.readFileSync(path.join(work, 'sim-meta.json'), 'utf8'));
      } catch {
        /* a package of other origin: no recorded name or type */
      }
      const name = String(body.name || inner.name || 'restored').trim();
      if (this.record(name)) throw new Error('容器名已存在');
      await frames.send({ stage: 'verify', msg: '校验', progress: 100 });
      await frames.send({ stage: 'extract', msg: '解压', progress: 50 });
      for (const stage of ['restore', 'gunzip', 'e2fsck', 'resize2fs']) await frames.send({ stage, msg: stage, current: 1, total: 1 });
      const indexNum = Number(body.indexNum) || 1;
      if (body.start) {
        for (const r of this.box.android.records) {
          if (r.indexNum !== indexNum || r.status !== 'running') continue;
          r.status = 'exited';
          await this.box.android.life.release(r);
        }
      }
      // The files are in place before the container starts (a live box's instance starts with them).
      const rec = this.box.android.add({ name, indexNum, status: 'exited', androidType: type || inner.androidType || 'V3' });
      fs.cpSync(path.join(work, 'sdcard'), path.join(this.containerDir(rec), 'sdcard'), { recursive: true });
      if (body.start) {
        const refused = await this.box.android.life.bind(rec);
        if (refused && this.box.live) throw new Error(refused);
        Object.assign(rec, { status: 'running', started: rec.created, cpuUsage: 3.5, memUsage: 512 * 1024 * 1024 });
        this.bootAt.set(name, Date.now() + Number(this.knobs.bootDelayMs || 0));
        await frames.send({ stage: 'start', msg: '开机', progress: 100 });
      }
      await frames.send({ stage: 'complete', msg: '恢复完成', name }, true);
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  }
}

// The progress stream: frames as "data: {json}\n\n", with the knobs for slow frames, an error at a stage and
// a stream that ends without its completion.
class FrameWriter {
  constructor(res, entry, knobs) {
    this.res = res;
    this.knobs = knobs;
    this.frames = [];
    entry.frames = this.frames;
    entry.status = 200;
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.flushHeaders();
  }

  async send(frame, last = false) {
    if (this.knobs.errorAt && frame.stage === this.knobs.errorAt) throw new Error(this.knobs.errorMsg || `${frame.stage} 失败`);
    if (last && this.knobs.noComplete) return;
    if (this.knobs.frameDelayMs) await sleep(this.knobs.frameDelayMs);
    this.write(frame);
    const hold = this.knobs.holdAt;
    if (hold && hold.stage === frame.stage && (hold.current === undefined || hold.current === frame.current)) await sleep(Number(hold.ms) || 0);
  }

  write(frame) {
    this.frames.push(frame);
    if (!this.res.destroyed) this.res.write(`data: ${JSON.stringify(frame)}\n\n`);
  }

  error(msg) {
    this.write({ stage: 'error', msg });
  }

  end() {
    if (!this.res.destroyed) this.res.end();
  }
}

function fetchTo(url, file) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, (res) => {
      if (res.statusCode !== 200 || /json/.test(res.headers['content-type'] || '')) {
        res.resume();
        reject(new Error(`下载备份文件失败: HTTP ${res.statusCode}`));
        return;
      }
      const out = fs.createWriteStream(file);
      res.pipe(out);
      out.on('finish', resolve);
      res.on('error', (e) => reject(new Error(`下载备份文件失败: ${e.message}`)));
    });
    req.on('error', (e) => reject(new Error(`下载备份文件失败: ${e.message}`)));
  });
}

function readTree(root, rel = '') {
  const out = {};
  let names = [];
  try {
    names = fs.readdirSync(path.join(root, rel), { withFileTypes: true });
  } catch {
    return out;
  }
  for (const d of names) {
    const p = rel ? `${rel}/${d.name}` : d.name;
    if (d.isDirectory()) Object.assign(out, readTree(root, p));
    else out[p] = fs.readFileSync(path.join(root, p), 'utf8');
  }
  return out;
}
