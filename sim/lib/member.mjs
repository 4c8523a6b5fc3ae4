// The member service: HTTPS with a certificate from the simulator's test CA, on its own loopback address
// (port 8000, so no simulated box takes the address). Its account routes are the five POSTs under
// /backend/vornale/open/v1/auth/; the shop answers every path under .../shop/ with what it received. Every
// request is logged with its headers and body. A second listener on port 8443 of the same address shows a
// self-signed certificate that nobody trusts. Routes are looked up by their path below /vornale/open/v1, so
// further route families (release updates) only add entries to DEFAULTS.
import https from 'node:https';
import { headerPairs, listenOnFreeAddress, readBody, resetSocket, sleep } from './net_util.mjs';

export const MEMBER_PORT = 8000;
export const UNTRUSTED_PORT = 8443;
const PREFIX = '/backend/vornale/open/v1';

// Per-route knobs: delay before the headers, status, a raw body (malformed JSON, HTML), a JSON body,
// a content type, a Location header (redirects), a pause in the middle of the body, a reset before the headers ("headers") or after N bytes.
const ROUTE_KNOBS = ['delayMs', 'status', 'raw', 'body', 'contentType', 'pauseAfterBytes', 'pauseMs', 'reset', 'location'];

let members = 0;
const DEFAULTS = {
  'POST /auth/send-code': () => ({ code: 0, msg: 'ok' }),
  'POST /auth/register': (b) => ({ code: 0, msg: 'ok', memberId: `m-${++members}`, token: `tok-${members}`, loginName: b.target }),
  'POST /auth/login': (b) => ({ code: 0, msg: 'ok', memberId: 'm-1', token: 'tok-1', nickname: 'sim', loginName: b.target }),
  'POST /auth/forgot': () => ({ code: 0, msg: 'ok' }),
  'POST /auth/logout': () => ({ code: 0, msg: 'ok' }),
};

export class MemberService {
  constructor(ca, { ipFrom = 2, ipTo = 254 } = {}) {
    this.ca = ca;
    this.ipFrom = ipFrom;
    this.ipTo = ipTo;
    this.routes = new Map(); // path below the prefix -> knobs
    this.requests = []; // owned: the request log
  }

  async start() {
    // The certificate names the address, which is known only once the port is ours: take the address with a
    // placeholder certificate, then load the real one.
    this.server = https.createServer({}, (req, res) => this.handle(req, res));
    this.ip = await listenOnFreeAddress(this.server, MEMBER_PORT, this.ipFrom, this.ipTo);
    this.server.setSecureContext(this.ca.issue(this.ip, `member-${this.ip}`));
    this.untrusted = https.createServer(this.ca.selfSigned(this.ip), (req, res) => this.handle(req, res));
    await new Promise((resolve, reject) => {
      this.untrusted.once('error', reject);
      this.untrusted.listen({ host: this.ip, port: UNTRUSTED_PORT }, resolve);
    });
  }

  describe() {
    return {
      ip: this.ip,
      port: MEMBER_PORT,
      base: `https://${this.ip}:${MEMBER_PORT}/backend/`,
      untrustedBase: `https://${this.ip}:${UNTRUSTED_PORT}/backend/`,
      caFile: this.ca.certFile,
    };
  }

  setRoute(path, knobs) {
    for (const k of Object.keys(knobs)) if (!ROUTE_KNOBS.includes(k)) throw Object.assign(new Error(`unknown route knob ${k}`), { status: 400 });
    if (!Object.keys(knobs).length) this.routes.delete(path);
    else this.routes.set(path, { ...(this.routes.get(path) || {}), ...knobs });
  }

  answer(method, sub, url, text) {
    let json = null;
    try { json = text ? JSON.parse(text) : null; } catch {}
    const make = DEFAULTS[`${method} ${sub}`];
    if (make) return { status: 200, body: make(json || {}) };
    if (sub.startsWith('/shop/')) return { status: 200, body: { code: 0, data: { method, path: sub, query: url.search, body: json } } };
    return { status: 404, body: { code: 404, msg: `no route ${method} ${sub}` } };
  }

  async handle(req, res) {
    const url = new URL(req.url, `https://${this.ip}`);
    const text = (await readBody(req)).toString('utf8');
    const sub = url.pathname.startsWith(PREFIX) ? url.pathname.slice(PREFIX.length) : url.pathname;
    this.requests.push({ t: Date.now(), method: req.method, path: url.pathname, query: url.search, headers: headerPairs(req), body: text });
    // Route families of their own (release updates) answer first when the path is theirs.
    for (const extra of this.extraHandlers || []) if (await extra(req, res, url)) return;
    const knobs = this.routes.get(sub) || {};
    if (knobs.delayMs) await sleep(knobs.delayMs);
    if (knobs.reset === 'headers') return resetSocket(req.socket);
    const base = this.answer(req.method, sub, url, text);
    const status = knobs.status ?? base.status;
    const payload = Buffer.from(knobs.raw !== undefined ? knobs.raw : JSON.stringify(knobs.body !== undefined ? knobs.body : base.body));
    const type = knobs.contentType ?? (knobs.raw !== undefined ? 'text/html' : 'application/json');
    const headers = { 'Content-Type': type, 'Content-Length': payload.length };
    if (knobs.location) headers.Location = knobs.location;
    res.writeHead(status, headers);
    const cut = typeof knobs.reset === 'number' ? knobs.reset : knobs.pauseAfterBytes;
    if (cut === undefined) return res.end(payload);
    res.write(payload.subarray(0, cut));
    if (typeof knobs.reset === 'number') {
      await sleep(50);
      return resetSocket(req.socket);
    }
    await sleep(knobs.pauseMs ?? 1000);
    res.end(payload.subarray(cut));
  }

  async stop() {
    for (const s of [this.server, this.untrusted]) {
      if (!s) continue;
      s.closeAllConnections();
      await new Promise((r) => s.close(r));
    }
  }
}
