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

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
// How long a click waits for its element to become clickable: Element Plus animations and toasts on a loaded machine.
const CLICK_TIMEOUT_MS = 20000;
// Layers that come and go over a page by themselves: toasts appear, close on a timer, and the stack below a closed
// one slides up, so one can pass over an element between the check that it is free and the click itself.
const PASSING = '.el-message, .el-notification';
// How the page scripts below name an element in a message.
const NAME = `const name = (e) => !e ? 'nothing' : '<' + e.tagName.toLowerCase() + (e.dataset && e.dataset.test ? ' data-test=' + e.dataset.test : '')
  + (typeof e.className === 'string' && e.className ? ' class="' + e.className.trim() + '"' : '') + '> '
  + JSON.stringify((e.innerText || e.textContent || '').trim().slice(0, 60));`;
// The page side of click(): resolves to {el} once the element is actionable, else to {why} it is not. With {el} it
// also arms window.__clickProbe, which records where the next press, release and click land.
const ACTIONABLE = `const t = arguments[0], given = arguments[1], done = arguments[arguments.length - 1];
const PASSING = ${JSON.stringify(PASSING)};
const frame = () => new Promise((r) => { requestAnimationFrame(() => r()); setTimeout(r, 250); });
const hasBox = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
const shown = (e) => e.getClientRects().length > 0 && hasBox(e) && getComputedStyle(e).visibility !== 'hidden';
const stand = (e) => {
  if (e.tagName !== 'INPUT' || (hasBox(e) && getComputedStyle(e).opacity !== '0')) return e;
  let a = e.closest('label') || e.parentElement;
  while (a && !hasBox(a)) a = a.parentElement;
  return a || e;
};
const says = (e) => {
  const s = [(e.innerText || '').trim(), (e.textContent || '').trim()];
  if (t.text !== undefined) return s.some((x) => (typeof t.text === 'string' ? x === t.text : new RegExp(t.text.re, t.text.flags).test(x)));
  return t.has === undefined || s.some((x) => x.includes(t.has));
};
${NAME}
const centre = (e) => {
  const r = e.getClientRects()[0];
  const x0 = Math.max(r.left, 0), x1 = Math.min(r.right, innerWidth), y0 = Math.max(r.top, 0), y1 = Math.min(r.bottom, innerHeight);
  return x1 > x0 && y1 > y0 ? [(x0 + x1) / 2, (y0 + y1) / 2] : null;
};
const box = (e) => JSON.stringify(e.getBoundingClientRect());
(async () => {
  const roots = t.within ? [...document.querySelectorAll(t.within)] : [document];
  const all = (given ? [given] : roots.flatMap((r) => [...r.querySelectorAll(t.css)]).filter(says)).map(stand);
  const e = all.find(shown) || all[0];
  if (!e) return { why: 'no element matches' };
  if (!e.isConnected) return { why: 'not attached' };
  if (!shown(e)) return { why: 'not visible: ' + name(e) };
  e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  const before = box(e);
  const passing = new Map([...document.querySelectorAll(PASSING)].map((m) => [m, box(m)]));
  await frame();
  await frame();
  if (box(e) !== before) return { why: 'still moving: ' + name(e) };
  const c = centre(e);
  if (!c) return { why: 'outside the window: ' + name(e) };
  const hit = document.elementFromPoint(c[0], c[1]);
  if (!hit || !(hit === e || e.contains(hit))) return { why: 'covered by ' + name(hit) + ' at ' + c.map(Math.round).join(',') + ': ' + name(e) };
  // A toast that appeared or moved over the two frames and spans the element's columns may slide onto it before
  // the click lands: it covers the element until it settles.
  const r = e.getBoundingClientRect();
  const sliding = [...document.querySelectorAll(PASSING)].find((m) => {
    const b = m.getBoundingClientRect();
    return passing.get(m) !== box(m) && b.left < r.right && b.right > r.left;
  });
  if (sliding) return { why: 'a toast slides across its column: ' + name(sliding) + ': ' + name(e) };
  if (window.__clickProbe) window.__clickProbe.off();
  const seen = {};
  const listeners = ['mousedown', 'mouseup', 'click'].map((type) => [type, (ev) => {
    if (!seen[type]) seen[type] = { on: ev.target, inside: e.contains(ev.target), attached: e.isConnected };
  }]);
  for (const [type, l] of listeners) window.addEventListener(type, l, true);
  window.__clickProbe = { seen, off: () => { for (const [type, l] of listeners) window.removeEventListener(type, l, true); } };
  return { el: e };
})().then(done, (err) => done({ why: 'page error: ' + err }));`;
// The page side of the check after a click: where the press and click armed by ACTIONABLE landed. {missed} names
// what took the click instead of the element, {passing} tells whether that was a passing layer; {} when the click
// reached the element, or when nothing was recorded (a disabled control gets no events, a reload drops the probe).
const LANDED = `const PASSING = ${JSON.stringify(PASSING)};
const p = window.__clickProbe;
if (!p) return {};
p.off();
delete window.__clickProbe;
const { mousedown: down, mouseup: up, click } = p.seen;
${NAME}
// The press went elsewhere, or the release did and the click went to what both share while the element stayed.
const miss = down && !down.inside ? down : click && !click.inside && click.attached ? (up && !up.inside ? up : click) : null;
if (!miss) return {};
const through = [down, up].some((x) => x && !x.inside && x.on.closest && x.on.closest(PASSING));
return { missed: name(miss.on), passing: through };`;

// Whether the press armed by ACTIONABLE has been released in the page (or the probe is gone with the page).
const HEARD = `const p = window.__clickProbe; return !p || !!p.seen.mouseup;`;
// How long a press made outside the driver may take to reach a loaded page.
const PRESS_HEARD_MS = 15000;

const describe = (target) => JSON.stringify(target, (k, v) => (v instanceof RegExp ? String(v) : v));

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

  // The one click of the end-to-end runs. `target` is a CSS selector, an element reference, or a finder
  // {css, text, has, within}: the elements matching `css` (inside those matching the selector `within`) whose
  // trimmed text equals `text` (a string or a RegExp) or contains `has`; the first visible one is taken. A hidden
  // check box or switch input stands for its label or the nearest ancestor with a box, as a person clicks those.
  // The click waits until the element is actionable (attached, visible, its box the same over two frames, and
  // itself or something inside it at its centre, no toast sliding across its column), then goes through the driver
  // as a pointer click. A toast can still slide over it between that check and the click: the page records where
  // the press landed, and a click a passing toast took is made again, since the element never got it. After
  // `timeoutMs` it fails naming what covers the element or what else kept it from a click.
  // With `press`, an async function given the element reference, the click is made by it instead (the real X
  // pointer): such a press reaches the page only some time after it is made, so its landing is read once the page
  // has seen the release, or after PRESS_HEARD_MS.
  async click(target, { timeoutMs = CLICK_TIMEOUT_MS, press } = {}) {
    if (!target) throw new Error('click: no element given');
    const given = target[ELEMENT] ? target : null;
    const finder = typeof target === 'string' ? { css: target } : given ? {} : { ...target };
    if (finder.text instanceof RegExp) finder.text = { re: finder.text.source, flags: finder.text.flags };
    const end = Date.now() + timeoutMs;
    for (;;) {
      let why;
      try {
        const r = await this.wd('POST', '/execute/async', { script: ACTIONABLE, args: [finder, given] });
        if (r.el) {
          const clicked = press ? await press(r.el) : await this.wd('POST', `/element/${r.el[ELEMENT]}/click`, {});
          if (press) {
            await this.waitFor('the press to reach the page', () => this.exec(HEARD), PRESS_HEARD_MS)
              .catch(() => console.error(`click ${describe(target)}: the page saw no release of the press`));
          }
          // A click that opened a native dialog or left the page cannot be read back; it is taken as done.
          const landed = await this.exec(LANDED).catch(() => ({}));
          if (!landed.missed) return clicked;
          if (!landed.passing) {
            // Something of the page's own took it (a layout shift between press and release): a person's click
            // would be lost the same way, so it is not repeated.
            console.error(`click ${describe(target)}: landed on ${landed.missed} instead`);
            return clicked;
          }
          why = `a passing toast took the click: ${landed.missed}`;
          console.error(`click ${describe(target)}: ${why}; made again once it has passed`);
        } else why = r.why;
      } catch (e) {
        if (!/element click intercepted|not interactable|stale element/.test(String(e))) throw e;
        why = String(e.message).slice(0, 300);
      }
      if (Date.now() >= end) throw new Error(`click ${describe(target)}: not clickable within ${timeoutMs} ms: ${why}`);
      await sleep(100);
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
