// The box vendor's web host: on its own loopback address, plain HTTP on port 8000 (the Android image list) and
// HTTPS with a certificate from the simulator's test CA on port 8443 (account calls, added by their routes).
// Both listeners serve the same routes. Every request is logged with its headers; routes take faults.
import http from 'node:http';
import https from 'node:https';
import { headerPairs, listenOnFreeAddress, readBody, resetSocket, sleep } from './net_util.mjs';
import { VendorAccount, formPairs } from './vendor_account.mjs';

export const VENDOR_HTTP_PORT = 8000;
export const VENDOR_HTTPS_PORT = 8443;

// Per-route knobs: delay before the answer, status, a raw body (any text), a JSON body, hang (never answer),
// reset (drop the connection before the headers); for the account calls also the envelope's `code` replaced by
// any JSON value or dropped (dropCode), a body given as bytes (rawBase64) and the content type.
const ROUTE_KNOBS = ['delayMs', 'status', 'raw', 'body', 'hang', 'reset', 'code', 'dropCode', 'rawBase64', 'contentType'];

// The catalogue served until a test sets its own.
export const DEFAULT_MIRRORS = [
  { id: '1', spid: '0', type: '1', name: 'sim-android12-V1.0.0', url: 'http://127.0.0.1/none', sort: 1, state: '1',
    ttype: 'p1_v3', os_ver: 'and12', udesc: '', sys_ver: '12', ttype2: null, sys_ver_des: '', is_test: false },
];

export class VendorService {
  constructor(ca, { ipFrom = 2, ipTo = 254 } = {}) {
    this.ca = ca;
    this.ipFrom = ipFrom;
    this.ipTo = ipTo;
    this.routes = new Map(); // route key ("/api/api.php?type=get_mirror_list2" or a path) -> knobs
    this.requests = []; // owned: the request log
    this.account = new VendorAccount();
  }

  async start() {
    this.server = http.createServer((req, res) => this.handle(req, res, 'http'));
    this.ip = await listenOnFreeAddress(this.server, VENDOR_HTTP_PORT, this.ipFrom, this.ipTo);
    this.secure = https.createServer(this.ca.issue(this.ip, `vendor-${this.ip}`), (req, res) => this.handle(req, res, 'https'));
    await new Promise((resolve, reject) => {
      this.secure.once('error', reject);
      this.secure.listen({ host: this.ip, port: VENDOR_HTTPS_PORT }, resolve);
    });
  }

  describe() {
    return {
      ip: this.ip,
      httpBase: `http://${this.ip}:${VENDOR_HTTP_PORT}`,
      httpsBase: `https://${this.ip}:${VENDOR_HTTPS_PORT}`,
      caFile: this.ca.certFile,
    };
  }

  setRoute(route, knobs) {
    for (const k of Object.keys(knobs)) if (!ROUTE_KNOBS.includes(k)) throw Object.assign(new Error(`unknown route knob ${k}`), { status: 400 });
    if (!Object.keys(knobs).length) this.routes.delete(route);
    else this.routes.set(route, { ...knobs });
  }

  // The route key of a request: the API's action type when it names one, else its path.
  // A form post to the API is keyed by the action type in its body.
  static routeKey(url, pairs) {
    const posted = pairs && pairs.find(([k]) => k === 'type');
    if (url.pathname === '/api/api.php' && posted) return `${url.pathname}?type=${posted[1]}`;
    const type = url.searchParams.get('type');
    return url.pathname === '/api/api.php' && type ? `${url.pathname}?type=${type}` : url.pathname;
  }

  answer(method, key, url, pairs, data) {
    if (method === 'GET' && key === '/api/api.php?type=get_mirror_list2') {
      return { status: 200, body: { code: 200, msg: 'success', data: DEFAULT_MIRRORS } };
    }
    if (method === 'POST' && url.pathname === '/api/api.php') {
      const type = (pairs.find(([k]) => k === 'type') || [])[1];
      return { status: 200, body: this.account.action(type, data || {}) };
    }
    if (method === 'POST' && url.pathname === '/pc/ajax.php' && url.searchParams.get('a') === 'get_user_rabbet_list_v2') {
      return { status: 200, body: this.account.list(pairs) };
    }
    return { status: 404, body: { code: 404, msg: `no route ${method} ${key}` } };
  }

  async handle(req, res, scheme) {
    const url = new URL(req.url, `${scheme}://${this.ip}`);
    const text = (await readBody(req)).toString('utf8');
    const form = (req.headers['content-type'] || '').startsWith('application/x-www-form-urlencoded');
    const pairs = form ? formPairs(text) : null;
    let data = null;
    const posted = pairs && pairs.find(([k]) => k === 'data');
    if (posted) try { data = JSON.parse(posted[1]); } catch {}
    const key = VendorService.routeKey(url, pairs);
    this.requests.push({ t: Date.now(), scheme, method: req.method, path: url.pathname, query: url.search, headers: headerPairs(req), body: text, pairs, data });
    if (this.requests.length > 5000) this.requests.splice(0, 1000);
    const knobs = this.routes.get(key) || {};
    if (knobs.delayMs) await sleep(knobs.delayMs);
    if (knobs.hang) return; // held open until the client gives up or the service stops
    if (knobs.reset) return resetSocket(req.socket);
    const base = this.answer(req.method, key, url, pairs || [], data);
    const status = knobs.status ?? base.status;
    const body = knobs.body !== undefined ? knobs.body : { ...base.body };
    if ('code' in knobs) body.code = knobs.code;
    if (knobs.dropCode) delete body.code;
    const raw = knobs.rawBase64 !== undefined ? Buffer.from(knobs.rawBase64, 'base64') : knobs.raw !== undefined ? String(knobs.raw) : undefined;
    const payload = Buffer.from(raw !== undefined ? raw : JSON.stringify(body));
    const type = knobs.contentType ?? (raw !== undefined ? 'text/plain' : 'application/json');
    res.writeHead(status, { 'Content-Type': type, 'Content-Length': payload.length });
    res.end(payload);
  }

  async stop() {
    for (const s of [this.server, this.secure]) {
      if (!s) continue;
      s.closeAllConnections();
      await new Promise((r) => s.close(r));
    }
  }
}
