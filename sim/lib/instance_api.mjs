// The instance's own HTTP API on its port-plan port (+1): file uploads and screenshots (`/task=snap&level=<n>`,
// the level inside the path as the service reads it); every request is logged.
import crypto from 'node:crypto';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { snapshots } from '../sandbox/media.mjs';
import { appsRoute } from './instance_apps_api.mjs';
import { settingsRoute } from './instance_settings_api.mjs';
import { parseMultipart } from './multipart.mjs';

export { parseMultipart };
import { profileWrite } from './instance_profile_api.mjs';

const MAX_BODY = 512 * 1024 * 1024;

// The request body as the log keeps it: a JSON value, the fields of a form, or each multipart part's name, file
// name and size; with the content type sent, so a test can tell a form from a JSON text.
function bodyFields(type, body) {
  if (!body.length) return {};
  const text = body.toString('utf8');
  const contentType = String(type || '');
  if (/multipart\/form-data/i.test(contentType)) {
    const parts = parseMultipart(body, contentType).map((p) => ({ name: p.name, filename: p.filename, size: p.data.length }));
    return { contentType, parts };
  }
  if (/application\/x-www-form-urlencoded/i.test(contentType)) return { contentType, form: Object.fromEntries(new URLSearchParams(text)) };
  try {
    return { contentType, json: JSON.parse(text) };
  } catch {
    return { contentType, text: text.slice(0, 4096) };
  }
}

// Requests on a route with `holdUntil: n` wait until n of them have arrived since the knob was set (or `holdMs`,
// 30 s by default, has passed); with each entry's `inflight` (the requests open on its path when it arrived, itself
// included), a test sees how many requests a client keeps open at once without timing it.
const gates = new WeakMap();
function heldUntil(knobs) {
  let gate = gates.get(knobs);
  if (!gate) gates.set(knobs, (gate = { arrived: 0, waiting: [] }));
  gate.arrived += 1;
  if (gate.arrived >= knobs.holdUntil) {
    for (const go of gate.waiting.splice(0)) go();
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    const timer = setTimeout(() => go(), knobs.holdMs ?? 30000);
    const go = () => {
      clearTimeout(timer);
      resolve();
    };
    gate.waiting.push(go);
  });
}

// Stores an uploaded file in the instance's /sdcard/upload. A name past 255 bytes fails as the phone's file system
// refuses it, also on a record-only instance.
function saveUpload(inst, name, data) {
  if (inst.sandbox) {
    const dir = inst.sandbox.hostPath('/sdcard/upload');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, name), data);
    return;
  }
  if (Buffer.byteLength(name) > 255) throw Object.assign(new Error('name too long'), { code: 'ENAMETOOLONG' });
  // A record-only instance has no file system: it keeps what it was sent, by name and size.
  inst.uploads = [...(inst.uploads ?? []), { file: `/sdcard/upload/${name}`, size: data.length }];
}

export function startInstanceApi(inst, host, port) {
  const open = new Map(); // path -> requests being answered
  const answer = async (req, res) => {
    const chunks = [];
    let size = 0;
    for await (const c of req) {
      size += c.length;
      if (size > MAX_BODY) {
        res.writeHead(413).end();
        return;
      }
      chunks.push(c);
    }
    const body = Buffer.concat(chunks);
    const url = new URL(req.url, `http://${host}:${port}`);
    const snap = req.method === 'GET' && url.pathname.startsWith('/task=snap');
    // Snap faults may be set for the exact path or for every level at once.
    const knobs = inst.apiRoutes.get(url.pathname) || (snap && inst.apiRoutes.get('/task=snap')) || {};
    const entry = { method: req.method, path: url.pathname, query: url.search, bytes: body.length, ...bodyFields(req.headers['content-type'], body) };
    entry.inflight = (open.get(url.pathname) || 0) + 1;
    open.set(url.pathname, entry.inflight);
    // Counted out before the answer is written, so a request the client sends once it has this answer never finds
    // this one still open.
    let answered = false;
    const closed = () => {
      if (answered) return;
      answered = true;
      open.set(url.pathname, open.get(url.pathname) - 1);
    };
    res.once('close', closed);
    if (knobs.holdUntil) await heldUntil(knobs);
    if (knobs.delayMs) await new Promise((r) => setTimeout(r, knobs.delayMs));
    let reply = { code: 200, msg: 'success', data: null };
    let status = 200;
    let routed = null;
    let handled;
    if (snap && !knobs.status && !knobs.html && knobs.body === undefined && !knobs.badEnvelope) {
      const [w, h] = String(inst.knobs?.screen || '720x1280').split('x');
      const frames = await snapshots(inst.sim.cacheDir, Number(w), Number(h));
      const frame = frames[(inst.snapSeq = ((inst.snapSeq ?? -1) + 1) % frames.length)];
      entry.level = (/&level=(\d+)/.exec(url.pathname) || [])[1] ?? '';
      entry.status = 200;
      entry.frame = inst.snapSeq;
      // A test holding a saved picture compares it with exactly what was served.
      entry.sha256 = crypto.createHash('sha256').update(frame).digest('hex');
      inst.log('api', entry);
      closed();
      res.writeHead(200, { 'Content-Type': 'image/jpeg', 'Content-Length': frame.length });
      res.end(frame);
      return;
    }
    const apps = appsRoute(inst, req.method, url, body);
    if (apps) {
      ({ status, reply } = apps);
    } else if (req.method === 'POST' && url.pathname === '/upload') {
      const file = parseMultipart(body, req.headers['content-type']).find((p) => p.name === 'file');
      if (!file) {
        reply = { code: 400, msg: 'missing file part' };
      } else {
        const name = path.basename(file.filename || 'upload.bin');
        entry.file = `/sdcard/upload/${name}`;
        entry.size = file.data.length;
        try {
          saveUpload(inst, name, file.data);
          reply = { code: 200, msg: 'success', data: { path: entry.file } };
        } catch (e) {
          // The phone's service answers a file it cannot store (a name past the file system's 255 bytes, a full
          // disk) with an error envelope, never by leaving the request open.
          entry.error = e.code || e.message;
          reply = { code: 500, msg: `save failed: ${entry.error}` };
        }
      }
    } else if ((routed = settingsRoute(inst, req.method, url, body, req.headers))) {
      ({ status, reply } = routed);
    } else if ((handled = profileWrite(inst, req, url, body, entry, parseMultipart))) {
      ({ status, reply } = handled);
    } else if (url.pathname !== '/' && !snap) {
      status = 404;
      reply = { code: 404, msg: `no route ${req.method} ${url.pathname}` };
    }
    let text = typeof reply === 'string' ? reply : JSON.stringify(reply);
    let type = typeof reply === 'string' ? 'text/plain; charset=utf-8' : 'application/json';
    if (knobs.html) {
      text = '<html><body>error</body></html>';
      type = 'text/html';
    } else if (knobs.body !== undefined) {
      text = typeof knobs.body === 'string' ? knobs.body : JSON.stringify(knobs.body);
    } else if (knobs.badEnvelope) {
      text = JSON.stringify({ code: 500, msg: 'failed' });
    }
    if (knobs.status) status = knobs.status;
    entry.status = status;
    inst.log('api', entry);
    closed();
    res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  };
  const server = http.createServer((req, res) =>
    answer(req, res).catch((e) => {
      // Whatever went wrong, the request is answered: a client is never left waiting on a fault of the simulator.
      const msg = String(e?.message ?? e);
      inst.log('api', { method: req.method, path: req.url, status: 500, error: msg });
      if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ code: 500, msg }));
    }),
  );
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ host, port, exclusive: true }, () => {
      server.on('error', () => {});
      resolve(server);
    });
  });
}
