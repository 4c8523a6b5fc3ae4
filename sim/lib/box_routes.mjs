// Test routes of a box's HTTP API, under /sim/:
// - /sim/echo (any method) answers what it received: method, path and query, headers in order, the body's
//   bytes and, for multipart bodies, each part's name, file name, type and bytes.
// - /sim/script/<name> plays a script set through the control API: status, headers, then steps that write
//   text, base64 bytes or a run of one byte, or pause; then it ends, resets the connection or holds it open.
//   Each play is logged, with the time the connection closed.
import { headerPairs, readBody, resetSocket, sleep } from './net_util.mjs';
import { parseMultipart } from './instance_api.mjs';

export class BoxRoutes {
  constructor() {
    this.scripts = new Map(); // name -> script
    this.log = []; // owned: { t, name, method, closedAt }
  }

  setScript(name, script) {
    if (!/^[\w.-]+$/.test(name || '')) throw Object.assign(new Error('a script needs a name'), { status: 400 });
    this.scripts.set(name, { status: 200, headers: [], steps: [], end: 'end', ...script });
  }

  handles(url) {
    return url.pathname === '/sim/echo' || url.pathname.startsWith('/sim/script/');
  }

  async serve(req, res, url) {
    req.socket.setNoDelay(true);
    if (url.pathname === '/sim/echo') return this.echo(req, res);
    const name = url.pathname.slice('/sim/script/'.length);
    const script = this.scripts.get(name);
    const entry = { t: Date.now(), name, method: req.method, closedAt: null };
    this.log.push(entry);
    res.on('close', () => (entry.closedAt = Date.now()));
    await readBody(req);
    if (!script) {
      res.writeHead(404, { 'Content-Type': 'application/json' }).end(JSON.stringify({ code: 404, msg: `no script ${name}` }));
      return;
    }
    // Headers as [[name, value], ...] (order kept) or as an object.
    const headers = Array.isArray(script.headers) ? script.headers : Object.entries(script.headers || {});
    res.writeHead(script.status, headers.flat());
    res.flushHeaders();
    for (const step of script.steps) {
      if (res.destroyed) return;
      if (step.pauseMs) await sleep(step.pauseMs);
      else if (step.text !== undefined) res.write(step.text);
      else if (step.b64 !== undefined) res.write(Buffer.from(step.b64, 'base64'));
      else if (step.fill) res.write(Buffer.alloc(step.fill.count, step.fill.byte));
    }
    if (script.end === 'reset') {
      await sleep(50);
      resetSocket(req.socket);
    } else if (script.end !== 'hold') {
      res.end();
    }
  }

  async echo(req, res) {
    const body = await readBody(req);
    const out = {
      method: req.method,
      url: req.url,
      headers: headerPairs(req),
      bodyB64: body.toString('base64'),
      parts: /^multipart\//i.test(req.headers['content-type'] || '')
        ? parseMultipart(body, req.headers['content-type']).map(({ data, ...p }) => ({ ...p, dataB64: data.toString('base64') }))
        : null,
    };
    const text = JSON.stringify(out);
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  }
}
