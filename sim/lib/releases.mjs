// The release service: four routes beside the member service's, on its HTTPS listener under /backend/:
// the update check, the change log, the self-updater's manifest and the packages. The control API publishes
// releases per channel and platform (their files are zipped and signed here), sets knobs per route and reads
// the member service's request log.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { makeZip, SigningKey } from './release_zip.mjs';
import { resetSocket, sleep } from './net_util.mjs';

const PREFIX = '/backend/vornale/app/update/';
const ROUTES = ['check', 'changelog', 'manifest', 'package'];
// status; delayMs; raw (a body as given, e.g. HTML) or body (JSON); arrayForm (records as arrays); offerRunning
// (the running version is offered: no update); badSignature ('bytes', 'key', 'keyid', 'malformed');
// bytesPerSecond, truncateAfter (announce the full length, send N bytes, cut), noLength (no Content-Length);
// hold (the request waits before its answer until the knob is lifted, and then goes on with the knobs of that time).
const KNOBS = ['status', 'delayMs', 'raw', 'body', 'arrayForm', 'offerRunning', 'badSignature', 'bytesPerSecond', 'truncateAfter', 'noLength', 'hold'];

function versionParts(v) {
  const m = /^v?(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+.*)?$/.exec(String(v));
  return m ? { core: [Number(m[1]), Number(m[2]), Number(m[3])], pre: m[4] ?? null } : null;
}

// SemVer order of the core and whether there is a pre-release (enough for the releases tests publish).
export function newer(a, b) {
  const x = versionParts(a);
  const y = versionParts(b);
  if (!x || !y) return false;
  for (let i = 0; i < 3; i++) if (x.core[i] !== y.core[i]) return x.core[i] > y.core[i];
  if (x.pre === y.pre) return false;
  if (x.pre === null) return true;
  if (y.pre === null) return false;
  return x.pre > y.pre;
}

function codeOf(v) {
  const p = versionParts(v);
  return p ? p.core[0] * 1000000 + p.core[1] * 1000 + p.core[2] : 0;
}

export class ReleaseService {
  constructor(member, { privatePem, keyIdHex } = {}) {
    this.member = member;
    this.key = new SigningKey({ privatePem, keyIdHex });
    this.releases = [];
    this.knobs = new Map();
    this.held = new Map(); // route -> resolvers of the requests waiting on its `hold` knob
    this.nextId = 1;
    member.extraHandlers = member.extraHandlers || [];
    member.extraHandlers.push((req, res, url) => this.handle(req, res, url));
  }

  describe() {
    const m = this.member.describe();
    return { base: m.base, caFile: m.caFile, publicKey: this.key.publicKeyBase64(), publicKeyText: this.key.publicKeyText() };
  }

  reset() {
    this.releases.length = 0;
    this.knobs.clear();
    this.letGo();
  }

  // Requests held on routes whose `hold` knob is no longer set go on.
  letGo() {
    for (const [route, waiting] of this.held) {
      if (this.knobs.get(route)?.hold) continue;
      this.held.delete(route);
      for (const resume of waiting) resume();
    }
  }

  setKnobs(route, knobs) {
    if (!ROUTES.includes(route)) throw Object.assign(new Error(`unknown route ${route}`), { status: 400 });
    for (const k of Object.keys(knobs)) if (!KNOBS.includes(k)) throw Object.assign(new Error(`unknown knob ${k}`), { status: 400 });
    if (!Object.keys(knobs).length) this.knobs.delete(route);
    else this.knobs.set(route, { ...(this.knobs.get(route) || {}), ...knobs });
    this.letGo();
  }

  // { channel, platform, arch, version, notes, date, force, files: [{name, data, dataBase64, file, mode}], padBytes,
  //   zipBase64 (a package made elsewhere, served as given), signature (a signature file made elsewhere) }
  // `file` names a file on this machine to pack, for programs too large for the control API's bodies.
  publish(r) {
    const bytesOf = (f) => (f.file !== undefined ? fs.readFileSync(f.file) : f.dataBase64 !== undefined ? Buffer.from(f.dataBase64, 'base64') : f.data);
    const files = (r.files || []).map((f) => ({ ...f, data: bytesOf(f) }));
    if (r.padBytes) files.push({ name: 'resources/pad.bin', data: crypto.randomBytes(r.padBytes) });
    const zip = r.zipBase64 !== undefined ? Buffer.from(r.zipBase64, 'base64') : makeZip(files);
    const release = {
      id: this.nextId++,
      channel: r.channel || 'stable',
      platform: r.platform || 'linux',
      arch: r.arch || 'x86_64',
      version: r.version,
      versionCode: r.versionCode ?? codeOf(r.version),
      notes: r.notes ?? null,
      date: r.date ?? null,
      force: !!r.force,
      zip,
      signature: r.signature ?? this.key.sign(zip),
    };
    this.releases.push(release);
    return { id: release.id, fileSize: zip.length, sha256: crypto.createHash('sha256').update(zip).digest('hex') };
  }

  packageOf(id) {
    const r = this.releases.find((x) => x.id === id);
    return r ? r.zip : null;
  }

  // Newest release first.
  matching(platform, arch, channel) {
    return this.releases
      .filter((r) => r.platform === platform && (!arch || r.arch === arch) && r.channel === channel)
      .sort((a, b) => (newer(a.version, b.version) ? -1 : newer(b.version, a.version) ? 1 : b.id - a.id));
  }

  packageUrl(r) {
    return `${this.member.describe().base}vornale/app/update/package/${r.id}.zip`;
  }

  signatureFor(r, bad) {
    if (bad === 'bytes') return this.key.sign(Buffer.concat([r.zip, Buffer.from('x')]));
    if (bad === 'key') return new SigningKey({ keyIdHex: this.key.keyId.toString('hex') }).sign(r.zip);
    if (bad === 'keyid') {
      const other = Object.create(this.key);
      other.keyId = crypto.randomBytes(8);
      return SigningKey.prototype.sign.call(other, r.zip);
    }
    if (bad === 'malformed') return 'not a signature\n';
    return r.signature;
  }

  async handle(req, res, url) {
    if (!url.pathname.startsWith(PREFIX)) return false;
    const rest = url.pathname.slice(PREFIX.length);
    const route = rest.startsWith('package/') ? 'package' : rest;
    if (!ROUTES.includes(route)) return false;
    let knobs = this.knobs.get(route) || {};
    if (knobs.hold) {
      await new Promise((resume) => this.held.set(route, [...(this.held.get(route) || []), resume]));
      knobs = this.knobs.get(route) || {};
    }
    if (knobs.delayMs) await sleep(knobs.delayMs);
    const send = (status, payload, type = 'application/json') => {
      res.writeHead(status, { 'Content-Type': type, 'Content-Length': payload.length });
      res.end(payload);
    };
    if (knobs.raw !== undefined) {
      send(knobs.status ?? 200, Buffer.from(knobs.raw), 'text/html');
      return true;
    }
    if (knobs.status && knobs.status !== 200) {
      send(knobs.status, Buffer.from(JSON.stringify({ code: knobs.status, msg: 'knob' })));
      return true;
    }
    if (knobs.body !== undefined) {
      send(200, Buffer.from(JSON.stringify(knobs.body)));
      return true;
    }
    const q = url.searchParams;
    if (route === 'package') return this.sendPackage(req, res, Number(rest.slice('package/'.length).replace(/\.zip$/, '')), knobs);
    if (route === 'changelog') {
      const limit = Number(q.get('limit') || 20);
      const items = this.matching(q.get('platform'), null, q.get('channel')).slice(0, limit).map((r) => {
        const rec = { versionName: r.version, versionCode: r.versionCode, releaseDate: r.date, notes: r.notes };
        return knobs.arrayForm ? Object.values(rec) : rec;
      });
      send(200, Buffer.from(JSON.stringify(items)));
      return true;
    }
    const running = q.get('current_version');
    const release = this.matching(q.get('platform'), q.get('arch'), q.get('channel'))[0];
    const version = release && (knobs.offerRunning ? running : release.version);
    if (route === 'check') {
      let latest = null;
      if (release) {
        latest = { versionName: version, versionCode: codeOf(version), releaseDate: release.date, notes: release.notes, fileSize: release.zip.length, downloadUrl: this.packageUrl(release) };
        if (knobs.arrayForm) latest = Object.values(latest);
      }
      const answer = { hasUpdate: !!release && newer(version, running), force: release ? release.force : false, latest, note: null };
      send(200, Buffer.from(JSON.stringify(knobs.arrayForm ? Object.values(answer) : answer)));
      return true;
    }
    // manifest
    if (!release) {
      send(404, Buffer.from(JSON.stringify({ code: 404, msg: 'no release' })));
      return true;
    }
    const key = `${q.get('platform')}-${q.get('arch')}`;
    const manifest = {
      version,
      notes: release.notes,
      pub_date: release.date,
      platforms: { [key]: { url: this.packageUrl(release), signature: Buffer.from(this.signatureFor(release, knobs.badSignature)).toString('base64') } },
    };
    send(200, Buffer.from(JSON.stringify(manifest)));
    return true;
  }

  async sendPackage(req, res, id, knobs) {
    const zip = this.packageOf(id);
    if (!zip) {
      const body = Buffer.from(JSON.stringify({ code: 404, msg: 'no package' }));
      res.writeHead(404, { 'Content-Type': 'application/json', 'Content-Length': body.length });
      res.end(body);
      return true;
    }
    const headers = { 'Content-Type': 'application/zip' };
    if (!knobs.noLength) headers['Content-Length'] = zip.length;
    res.writeHead(200, headers);
    const end = knobs.truncateAfter !== undefined ? Math.min(knobs.truncateAfter, zip.length) : zip.length;
    const step = knobs.bytesPerSecond ? Math.max(1, Math.floor(knobs.bytesPerSecond / 10)) : 256 * 1024;
    for (let at = 0; at < end; at += step) {
      const piece = zip.subarray(at, Math.min(end, at + step));
      if (!res.write(piece)) await new Promise((r) => res.once('drain', r));
      if (knobs.bytesPerSecond) await sleep(100);
      if (res.destroyed) return true;
    }
    if (end < zip.length) {
      await sleep(50);
      resetSocket(req.socket);
      return true;
    }
    res.end();
    return true;
  }
}
