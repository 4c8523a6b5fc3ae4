// A small W3C WebDriver client for the end-to-end scripts: one keep-alive connection per driver (the driver
// leaks a socket per connection), page scripts run sync or async, and polling helpers.
import http from 'node:http';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A web view painting on the CPU answers a screenshot only after its next painted update, and a page holding still
// paints none: while one is taken, a 1 px mark in the window's top-left corner changes every 50 ms.
const MARK_START = `if (!window.__shotMark) {
  const e = document.createElement('div');
  e.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
  document.documentElement.appendChild(e);
  let n = 0;
  window.__shotMark = { e, t: setInterval(() => { e.style.background = n++ % 2 ? 'rgba(0,0,0,0.01)' : 'rgba(255,255,255,0.01)'; }, 50) };
}`;
const MARK_STOP = `const m = window.__shotMark; if (m) { clearInterval(m.t); m.e.remove(); delete window.__shotMark; }`;

// The base64 PNG of the window, or of one element with `target` "/element/<id>"; `wd` sends a session command.
export async function screenshotVia(wd, target = '', timeoutMs = 60000) {
  const exec = (script) => wd('POST', '/execute/sync', { script, args: [] }).catch(() => null);
  await exec(MARK_START);
  try {
    return await wd('GET', `${target}/screenshot`, undefined, timeoutMs);
  } finally {
    await exec(MARK_STOP);
  }
}

// The longest a page function given to run() may take.
const RUN_TIMEOUT_MS = 120000;

export class Driver {
  constructor(port, stepTimeoutMs = 30000) {
    this.port = port;
    this.stepTimeoutMs = stepTimeoutMs;
    this.agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    this.session = '';
  }

  request(method, urlPath, body, timeoutMs = this.stepTimeoutMs) {
    return new Promise((resolve, reject) => {
      const data = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
      const req = http.request(
        {
          host: '127.0.0.1',
          port: this.port,
          method,
          path: urlPath,
          agent: this.agent,
          headers: data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {},
        },
        (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => {
            const text = Buffer.concat(chunks).toString('utf8');
            let json;
            try {
              json = JSON.parse(text);
            } catch {
              json = { value: text };
            }
            if (res.statusCode >= 400) reject(new Error(`${method} ${urlPath} -> ${res.statusCode} ${text.slice(0, 500)}`));
            else resolve(json.value);
          });
        },
      );
      req.setTimeout(timeoutMs, () => req.destroy(new Error(`${method} ${urlPath} timed out`)));
      req.on('error', reject);
      if (data) req.write(data);
      req.end();
    });
  }

  async start(capabilities) {
    const created = await this.request('POST', '/session', { capabilities }, 60000);
    this.session = created.sessionId;
    // A page function awaits the console's own work (a command, a new window, a decoder probe): on a loaded
    // machine that can outlast the driver's default 30 s script limit.
    await this.wd('POST', '/timeouts', { script: RUN_TIMEOUT_MS });
    return created;
  }

  async stop() {
    if (this.session) await this.wd('DELETE', '', undefined, 30000).catch(() => {});
    this.session = '';
    this.agent.destroy();
  }

  wd(method, p, body, t) {
    return this.request(method, `/session/${this.session}${p}`, body, t);
  }

  screenshot(target = '', timeoutMs = 60000) {
    return screenshotVia((...a) => this.wd(...a), target, timeoutMs);
  }

  exec(script, ...args) {
    return this.wd('POST', '/execute/sync', { script, args });
  }

  // Runs an async page function body; it gets `v` (window.__VORNALE__) and resolves to {ok} or {err}.
  run(body, ...args) {
    return this.wd('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1]; const v = window.__VORNALE__;
        (async () => { ${body} })(...arguments).then((r) => done({ ok: r === undefined ? null : r }), (e) => done({ err: String(e && e.message || e) }));`,
      args,
    }, RUN_TIMEOUT_MS + 10000);
  }

  async waitFor(what, fn, timeoutMs = this.stepTimeoutMs) {
    const end = Date.now() + timeoutMs;
    let last;
    while (Date.now() < end) {
      try {
        last = await fn();
        if (last) return last;
      } catch (e) {
        last = e;
      }
      await sleep(200);
    }
    throw new Error(`timed out waiting for ${what}: ${last}`);
  }

  async element(css) {
    const found = await this.wd('POST', '/element', { using: 'css selector', value: css });
    return Object.values(found)[0];
  }

  // A click that lands while something still animates over the element is tried again.
  async click(css) {
    for (let attempt = 0; ; attempt += 1) {
      try {
        return await this.wd('POST', `/element/${await this.element(css)}/click`, {});
      } catch (e) {
        if (attempt >= 4 || !String(e).includes('element click intercepted')) throw e;
        await sleep(300);
      }
    }
  }

  // W3C input actions (one entry per input source), then the release of whatever they left pressed.
  async actions(sources) {
    await this.wd('POST', '/actions', { actions: sources });
    await this.wd('DELETE', '/actions');
  }

  // A pointer's actions (pointerMove, pointerDown, pointerUp, pause) as one mouse.
  pointer(steps) {
    return this.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: steps }]);
  }

  async type(css, text) {
    const id = await this.element(css);
    await this.wd('POST', `/element/${id}/clear`, {});
    await this.wd('POST', `/element/${id}/value`, { text });
  }
}
