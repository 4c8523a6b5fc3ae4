// The instance API's settings routes: SMS, contacts and call records, language and country, audio, the SOCKS5
// proxy and keybox imports. Each instance keeps what it was told in `settings` (read by the control API:
// GET /instances/{id}/settings for a sandboxed instance, {op:"apiSettings", name} on the box for a record).
// Routes belong to a family by the record's androidType (a sandboxed instance is V3): the other family's
// routes answer 404 like any unknown route. A route with a fault set (body, status, html, badEnvelope) changes
// nothing; the fault's reply is written by the caller as for every route.
import { parseMultipart } from './multipart.mjs';

const OK = { code: 200 };

export function settingsOf(inst) {
  if (!inst.settings) inst.settings = { sms: [], contacts: [], calls: [], language: null, audio: [], proxy: null, keyboxes: [] };
  return inst.settings;
}

const familyOf = (inst) => (inst.rec && inst.rec.androidType === 'V2' ? 'V2' : 'V3');

function parseData(text) {
  try {
    const v = JSON.parse(text || '');
    return Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

// Answers {status, reply} for a route of this module (reply is JSON or plain text), or null.
export function settingsRoute(inst, method, url, body, headers) {
  const p = url.pathname;
  const q = url.searchParams;
  const v2 = familyOf(inst) === 'V2';
  const knobs = inst.apiRoutes.get(p) || {};
  const faulted = knobs.body !== undefined || knobs.status || knobs.html || knobs.badEnvelope;
  const s = settingsOf(inst);
  const missing = { status: 404, reply: { code: 404, msg: `no route ${method} ${p}` } };
  const apply = (fn) => {
    if (!faulted) fn();
    return { status: 200, reply: OK };
  };

  if (p === '/sms' && method === 'POST' && q.get('cmd') === '4') {
    let m;
    try {
      m = JSON.parse(body.toString('utf8'));
    } catch {
      return { status: 200, reply: { code: 400, msg: 'body is not JSON' } };
    }
    if (!m.address || !m.body) return { status: 200, reply: { code: 400, msg: 'address and body are required' } };
    return apply(() => s.sms.push({ address: m.address, body: m.body, mbody: m.mbody, scaddress: m.scaddress, cmd: m.cmd }));
  }
  if ((p === '/addcontact' || p === '/callog') && method === 'GET') {
    if (v2) return missing;
    if (p === '/callog') {
      const number = q.get('number');
      if (!number) return { status: 200, reply: { code: 400, msg: 'number is required' } };
      return apply(() => s.calls.push({ number }));
    }
    const list = parseData(q.get('data'));
    if (!list) return { status: 200, reply: { code: 400, msg: 'data is not a JSON list' } };
    return apply(() => s.contacts.push(...list));
  }
  if (p === '/modifydev' && method === 'GET' && ['13', '14', '23'].includes(q.get('cmd'))) {
    const cmd = q.get('cmd');
    if (cmd === '23') {
      if (!v2) return missing;
      const list = parseData(q.get('data'));
      if (!list) return { status: 200, reply: { code: 400, msg: 'data is not a JSON list' } };
      return apply(() => s.contacts.push(...list));
    }
    if (cmd === '13') {
      const language = q.get('language');
      const country = q.get('country');
      if (!language || !country) return { status: 200, reply: { code: 400, msg: 'language and country are required' } };
      return apply(() => (s.language = { language, country }));
    }
    // The device has no way to check the path: it answers success whether the file exists or not.
    return apply(() => s.audio.push({ type: q.get('type'), source: q.get('source'), state: q.get('state') }));
  }
  if (p === '/proxy' && method === 'GET') {
    const cmd = q.get('cmd');
    if (!cmd) {
      const on = !!(s.proxy && s.proxy.running);
      return { status: 200, reply: { code: 200, data: { status: on ? 1 : 0, statusText: on ? '运行中' : '', addr: on ? `${s.proxy.ip}:${s.proxy.port}` : '' } } };
    }
    if (cmd === '2') {
      const ip = q.get('ip');
      const port = q.get('port');
      if (!ip || !port) return { status: 200, reply: { code: 400, msg: 'ip and port are required' } };
      if (!faulted) s.proxy = { running: true, ip, port, usr: q.get('usr') ?? '', pwd: q.get('pwd') ?? '', type: q.get('type') };
      return { status: 200, reply: { code: 200, data: { status: 1 } } };
    }
    if (cmd === '3') {
      if (!faulted) s.proxy = s.proxy ? { ...s.proxy, running: false } : null;
      return { status: 200, reply: { code: 200, data: { status: 0 } } };
    }
    return { status: 200, reply: { code: 400, msg: `unknown cmd ${cmd}` } };
  }
  if (p === '/uploadkeybox' && method === 'POST') {
    const parts = parseMultipart(body, headers['content-type']);
    const file = parts.find((x) => x.name === 'fileToUpload') || parts.find((x) => x.name === 'file');
    if (!file) return { status: 200, reply: '未收到文件' };
    if (!faulted)
      s.keyboxes.push({
        parts: parts.map((x) => ({ name: x.name, filename: x.filename, size: x.data.length })),
        text: file.data.toString('utf8'),
      });
    return { status: 200, reply: '导入完成' };
  }
  return null;
}
