// A box's transfer routes: backup downloads (resumable with Range), the streamed restore import with its
// progress stream, and phone-model packs. Everything the console sends is logged with its sizes and SHA-256.
//
// Control (POST /boxes/<ip>/transfers, {op, ...}):
// - {op:'backup', name, size, seed} or {op:'backup', name, file}: a backup the box holds ({size, sha256});
//   seeded content is computed at any offset, so large backups cost no memory.
// - {op:'pack', name, b64} or {op:'pack', name, file}: a phone-model pack.
// - {op:'fault', path, fault}: the route's fault (null clears it), see FAULTS below.
// - {op:'importScript', status, contentType, steps}: what the import answers once the body is in: steps of
//   {text}, {b64}, {fill:{count, byte}}, {pauseMs}; then {end:'end'|'hold'}.
// - {op:'reset'}: clears faults, scripts and the log.
// Without an importScript, an import is restored for real by the box's backups (box_backups.mjs).
// GET /boxes/<ip>/transfer-log: the log.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { parseMultipart } from './instance_api.mjs';
import { readBody, sleep } from './net_util.mjs';

// Faults, per path:
// /backup/download: cutAfter (state the full length, close cleanly after N bytes), chunkedShort (chunked
//   with a Content-Range total, close after N bytes), noLength (no length, ends at close), ignoreRange (200 to
//   a Range request), wrongStart (206 starting at 0), status (answer only this status), stallAfter (hold
//   after N bytes), rateBps, contentType.
// /android/import, /androidV2/import: readDelayMs (a slow reader: pause after every piece).
// /phoneModel/export: announce (a Content-Length, then close), noLength (chunked), notZip, contentType.
// Any route: contentType (overrides the answer's type), status.
const CHUNK = 64 * 1024;

// The seeded byte at p is (p * 31 + seed * 7 + floor(p / 251)) & 0xff, which repeats every 251 * 256 bytes: one
// period (plus a chunk, so any chunk is one slice) is filled once per seed and chunks are views into it, so a
// download is not limited by computing bytes.
const PERIOD = 251 * 256;
const patterns = new Map();
function seededPattern(seed) {
  let b = patterns.get(seed);
  if (!b) {
    b = Buffer.allocUnsafe(PERIOD + CHUNK);
    for (let p = 0; p < b.length; p++) b[p] = (p * 31 + seed * 7 + Math.floor(p / 251)) & 0xff;
    patterns.set(seed, b);
  }
  return b;
}

function seededChunk(seed, offset, length) {
  const pattern = seededPattern(seed);
  const at = offset % PERIOD;
  if (length <= CHUNK) return pattern.subarray(at, at + length);
  const b = Buffer.allocUnsafe(length);
  for (let done = 0; done < length; ) {
    const from = (offset + done) % PERIOD;
    const n = Math.min(length - done, PERIOD + CHUNK - from);
    pattern.copy(b, done, from, from + n);
    done += n;
  }
  return b;
}

class Backup {
  constructor({ size, seed, file }) {
    this.file = file;
    this.size = file ? fs.statSync(file).size : Number(size);
    this.seed = Number(seed ?? 1);
    this.digest = null;
  }
  read(offset, length) {
    if (!this.file) return seededChunk(this.seed, offset, length);
    const fd = fs.openSync(this.file, 'r');
    try {
      const b = Buffer.alloc(length);
      fs.readSync(fd, b, 0, length, offset);
      return b;
    } finally {
      fs.closeSync(fd);
    }
  }
  sha256() {
    if (!this.digest) {
      const h = crypto.createHash('sha256');
      for (let at = 0; at < this.size; at += CHUNK) h.update(this.read(at, Math.min(CHUNK, this.size - at)));
      this.digest = h.digest('hex');
    }
    return this.digest;
  }
}

// Waits until the response can take more, or is gone.
function drained(res) {
  return new Promise((resolve) => {
    const done = () => {
      res.off('drain', done);
      res.off('close', done);
      resolve();
    };
    res.on('drain', done);
    res.on('close', done);
  });
}

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

export class BoxTransfers {
  constructor() {
    this.backups = new Map();
    this.packs = new Map(); // name -> Buffer
    this.faults = new Map(); // path -> fault
    this.importScript = { status: 200, contentType: 'text/event-stream', steps: [], end: 'end' };
    this.scripted = false; // without a script an upload is restored for real by `onUpload`
    this.onUpload = null; // (file, url, v2, res, entry) => Promise
    this.log = [];
  }

  control(body) {
    switch (body.op) {
      case 'backup': {
        const b = new Backup(body);
        this.backups.set(String(body.name), b);
        return { size: b.size, sha256: b.sha256() };
      }
      case 'pack': {
        const data = body.file ? fs.readFileSync(body.file) : Buffer.from(body.b64 || '', 'base64');
        this.packs.set(String(body.name), data);
        return { size: data.length };
      }
      case 'fault':
        if (body.fault) this.faults.set(body.path, body.fault);
        else this.faults.delete(body.path);
        return { ok: true };
      case 'importScript':
        this.importScript = { status: 200, contentType: 'text/event-stream', steps: [], end: 'end', ...body };
        this.scripted = true;
        return { ok: true };
      case 'reset':
        this.faults.clear();
        this.log.length = 0;
        return { ok: true };
      case 'has':
        return { backup: this.backups.has(body.name), pack: this.packs.has(body.name) };
      default:
        throw Object.assign(new Error(`unknown transfers op ${body.op}`), { status: 400 });
    }
  }

  handles(url) {
    return ['/backup/download', '/android/import', '/androidV2/import', '/phoneModel/import', '/phoneModel/export'].includes(url.pathname);
  }

  async serve(req, res, url) {
    try {
      await this.answer(req, res, url);
    } catch (e) {
      // A client that went away mid-body: nothing left to answer.
      if (!res.headersSent && !res.destroyed) res.writeHead(500).end(String(e.message));
      else res.destroy();
    }
  }

  async answer(req, res, url) {
    req.socket.setNoDelay(true);
    const fault = this.faults.get(url.pathname) || {};
    const entry = {
      t: Date.now(),
      method: req.method,
      path: url.pathname,
      query: url.search,
      range: req.headers.range ?? null,
      contentType: req.headers['content-type'] ?? null,
      contentLength: req.headers['content-length'] ?? null,
    };
    this.log.push(entry);
    if (url.pathname === '/backup/download') return this.download(req, res, url, fault, entry);
    if (url.pathname.endsWith('/import') && url.pathname.startsWith('/android')) return this.restore(req, res, fault, entry, url);
    const body = await readBody(req);
    entry.bytes = body.length;
    entry.sha256 = sha(body);
    if (url.pathname === '/phoneModel/import') return this.packImport(req, res, body, fault, entry);
    return this.packExport(res, body, fault, entry);
  }

  reply(res, status, type, body, fault) {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    res.writeHead(fault.status || status, { 'Content-Type': fault.contentType || type, 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  }

  // Writes backup bytes [from, to) at the client's pace (or the fault's rate); false when the client left.
  async sendRange(res, backup, from, to, fault) {
    let at = from;
    const started = Date.now();
    while (at < to) {
      if (res.destroyed) return false;
      const n = Math.min(CHUNK, to - at);
      const ok = res.write(backup.read(at, n));
      at += n;
      if (!ok) await drained(res);
      if (fault.rateBps) {
        const due = started + ((at - from) / fault.rateBps) * 1000;
        if (due > Date.now()) await sleep(due - Date.now());
      }
    }
    return !res.destroyed;
  }

  async download(req, res, url, fault, entry) {
    await readBody(req);
    const name = url.searchParams.get('name') ?? '';
    entry.name = name;
    const backup = this.backups.get(name);
    if (!backup) return this.reply(res, 200, 'application/json; charset=utf-8', { code: 404, message: `备份不存在: ${name}` }, fault);
    const total = backup.size;
    const m = /^bytes=(\d+)-$/.exec(req.headers.range || '');
    let start = m && !fault.ignoreRange ? Number(m[1]) : 0;
    const type = fault.contentType || 'application/octet-stream';
    if (fault.status) {
      res.writeHead(fault.status, { 'Content-Type': type, 'Content-Length': 0 }).end();
      return;
    }
    if (m && !fault.ignoreRange && start >= total) {
      res.writeHead(416, { 'Content-Range': `bytes */${total}`, 'Content-Length': 0 }).end();
      return;
    }
    let status = m && !fault.ignoreRange ? 206 : 200;
    if (fault.wrongStart && m) {
      status = 206;
      start = 0;
    }
    const headers = { 'Content-Type': type };
    if (status === 206) headers['Content-Range'] = `bytes ${start}-${total - 1}/${total}`;
    let limit = total;
    if (fault.chunkedShort !== undefined) {
      headers['Content-Range'] = `bytes ${start}-${total - 1}/${total}`;
      limit = Math.min(total, start + fault.chunkedShort);
    } else if (fault.noLength) {
      headers.Connection = 'close';
    } else {
      headers['Content-Length'] = total - start;
    }
    if (fault.cutAfter !== undefined) limit = Math.min(total, start + fault.cutAfter);
    if (fault.stallAfter !== undefined) limit = Math.min(total, start + fault.stallAfter);
    entry.status = status;
    if (fault.noLength) res.useChunkedEncodingByDefault = false;
    res.writeHead(status, headers);
    const ok = await this.sendRange(res, backup, start, limit, fault);
    if (!ok) return;
    if (fault.stallAfter !== undefined) return; // held open until the client leaves
    if (limit < total) {
      // Cut: every byte written so far goes out, then a clean close (a FIN, no reset).
      await new Promise((r) => res.socket.write('', r));
      res.socket.end();
      return;
    }
    if (fault.noLength) {
      res.end();
      await new Promise((r) => res.once('finish', r));
      if (res.socket) res.socket.end();
      return;
    }
    res.end();
    if (url.searchParams.get('delete') === 'true') this.backups.delete(name);
  }

  async restore(req, res, fault, entry, url) {
    // The body is hashed as it arrives, never held (kept in a file only for a real restore).
    const h = crypto.createHash('sha256');
    const real = !this.scripted && this.onUpload;
    const file = real ? `${fs.mkdtempSync(path.join(os.tmpdir(), 'sim-upload-'))}/body` : null;
    const out = file ? fs.openSync(file, 'w') : null;
    let bytes = 0;
    try {
      for await (const c of req) {
        h.update(c);
        bytes += c.length;
        if (out !== null) fs.writeSync(out, c);
        if (fault.readDelayMs) await sleep(fault.readDelayMs);
      }
    } finally {
      if (out !== null) fs.closeSync(out);
    }
    entry.bytes = bytes;
    entry.sha256 = h.digest('hex');
    entry.lengthMatches = entry.contentLength !== null && Number(entry.contentLength) === bytes;
    if (file) {
      try {
        return await this.onUpload(file, url, url.pathname.startsWith('/androidV2/'), res, entry);
      } finally {
        fs.rmSync(path.dirname(file), { recursive: true, force: true });
      }
    }
    const s = this.importScript;
    if (s.body !== undefined) return this.reply(res, s.status, s.contentType, s.body, fault);
    res.writeHead(fault.status || s.status, { 'Content-Type': fault.contentType || s.contentType, 'Cache-Control': 'no-cache' });
    res.flushHeaders();
    for (const step of s.steps) {
      if (res.destroyed) return;
      if (step.pauseMs) await sleep(step.pauseMs);
      else if (step.text !== undefined) res.write(step.text);
      else if (step.b64 !== undefined) res.write(Buffer.from(step.b64, 'base64'));
      else if (step.fill) res.write(Buffer.alloc(step.fill.count, step.fill.byte));
    }
    if (s.end !== 'hold') res.end();
  }

  packImport(req, res, body, fault, entry) {
    entry.parts = parseMultipart(body, req.headers['content-type']).map((p) => ({
      name: p.name, filename: p.filename, contentType: p.contentType, bytes: p.data.length, sha256: sha(p.data),
    }));
    if (fault.body !== undefined) return this.reply(res, 200, 'application/json', fault.body, fault);
    const part = parseMultipart(body, req.headers['content-type']).find((p) => p.name === 'file');
    if (!part) return this.reply(res, 200, 'application/json', { code: 400, message: 'missing file part' }, fault);
    const name = String(part.filename || 'pack.zip').replace(/\.zip$/i, '');
    this.packs.set(name, part.data);
    const data = this.onPackImport ? this.onPackImport(name) : { name };
    return this.reply(res, 200, 'application/json', { code: 0, message: 'success', data }, fault);
  }

  packExport(res, body, fault, entry) {
    let name = '';
    try { name = String(JSON.parse(body.toString('utf8')).name ?? ''); } catch { /* refused below */ }
    entry.name = name;
    if (fault.body !== undefined) return this.reply(res, 200, 'application/json', fault.body, fault);
    const pack = this.packs.get(name);
    if (!pack) {
      return this.reply(res, 200, 'application/json; charset=utf-8', { code: 10012, msg: `no pack for ${name}` }, fault);
    }
    const type = fault.contentType || 'application/zip';
    if (fault.announce !== undefined) {
      res.writeHead(200, { 'Content-Type': type, 'Content-Length': fault.announce });
      res.flushHeaders();
      setTimeout(() => res.destroy(), 2000);
      return;
    }
    const data = fault.notZip ? Buffer.from('this is not a zip archive') : pack;
    const headers = { 'Content-Type': type };
    if (!fault.noLength) headers['Content-Length'] = data.length;
    res.writeHead(fault.status || 200, headers);
    res.end(data);
  }
}
