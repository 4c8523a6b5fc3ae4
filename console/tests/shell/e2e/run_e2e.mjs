// End-to-end test of the desktop shell: starts the real console (test build) in the real WebKitGTK web view
// through WebKitWebDriver and drives its pages over W3C WebDriver. Run under
//   dbus-run-session -- xvfb-run -a node run_e2e.mjs --console <binary> --out <folder>
// Everything talks to loopback only.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './loopback.mjs';
import { cliArgs, Tally } from './run_support.mjs';
import { Driver, screenshotVia, sleep } from './webdriver_client.mjs';
import { imeThroughThePage, startImeSim } from './ime_e2e.mjs';
import crypto from 'node:crypto';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const OUT = path.resolve(args.out || '.');
const DRIVER = args.driver || 'WebKitWebDriver';
const STEP_TIMEOUT_MS = 30000;

const tally = new Tally();
const check = tally.check;
// One keep-alive connection for the whole session: the driver leaks a socket per connection.
const client = new Driver(0, STEP_TIMEOUT_MS);
let driverPort = 0;
const request = (method, urlPath, body, timeoutMs = STEP_TIMEOUT_MS) => {
  client.port = driverPort;
  return client.request(method, urlPath, body, timeoutMs);
};

let session = '';
const wd = (method, p, body, t) => request(method, `/session/${session}${p}`, body, t);
const exec = (script, ...a) => wd('POST', '/execute/sync', { script, args: a });
// Runs an async page function body; it gets `v` (window.__VORNALE__) and resolves to a value.
const run = (body, ...a) =>
  wd('POST', '/execute/async', {
    script: `const done = arguments[arguments.length - 1]; const v = window.__VORNALE__;
      (async () => { ${body} })(...arguments).then((r) => done({ ok: r === undefined ? null : r }), (e) => done({ err: String(e && e.message || e) }));`,
    args: a,
  });

async function waitFor(what, fn, timeoutMs = STEP_TIMEOUT_MS) {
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

async function switchToLabel(label) {
  const handles = await wd('GET', '/window/handles');
  for (const h of handles) {
    await wd('POST', '/window', { handle: h });
    const l = await exec('return window.__VORNALE__ ? window.__VORNALE__.label : null').catch(() => null);
    if (l === label) return h;
  }
  return null;
}

const outsideRequests = [];

// A loopback peer for the page: plain HTTP with CORS and a WebSocket handshake.
function startLoopbackPeer() {
  const server = http.createServer((req, res) => {
    if (req.url === '/frame.html') {
      // A page of another origin inside the application's page: it must find no bridge and get no answer.
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<script>
        const report = (r) => parent.postMessage({ frame: r }, '*');
        const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vornale;
        const api = typeof window.__VORNALE__;
        if (!port) report({ api, posted: 'no handler' });
        else port.postMessage(JSON.stringify({ key: 'guess', cmd: 'e2e_echo', body: '{"text":"x"}' }))
          .then((r) => report({ api, posted: String(r) }), (e) => report({ api, posted: 'error ' + e }));
      </script>`);
      return;
    }
    if (req.url.startsWith('/outside.html')) {
      // An outside page that would close its window at once if it ever loaded there.
      outsideRequests.push(req.url);
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<title>outside</title><script>window.close()</script>outside');
      return;
    }
    if (req.url === '/clip.html') {
      // A foreign frame that tries to read the clipboard without a gesture.
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<script>
        const report = (r) => parent.postMessage({ clip: r }, '*');
        let pasted = 'none';
        try { pasted = String(document.execCommand('paste')); } catch (e) { pasted = 'threw'; }
        const read = navigator.clipboard ? navigator.clipboard.readText() : Promise.reject('no clipboard');
        read.then((t) => report({ text: t, pasted }), (e) => report({ refused: String(e), pasted }));
        setTimeout(() => report({ pending: true, pasted }), 3000);
      </script>`);
      return;
    }
    if (req.url.startsWith('/embed.html?')) {
      // A foreign frame that tries to show a granted file of the console.
      const src = decodeURIComponent(req.url.slice('/embed.html?'.length));
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<script>
        const img = new Image();
        img.onload = () => parent.postMessage({ embed: 'loaded ' + img.naturalWidth }, '*');
        img.onerror = () => parent.postMessage({ embed: 'refused' }, '*');
        img.src = ${JSON.stringify(src)};
      </script>`);
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Access-Control-Allow-Origin': '*' });
    res.end('loopback-ok');
  });
  server.on('upgrade', (req, socket) => {
    server.lastOrigin = req.headers.origin;  // what the web view names as the page's origin
    const accept = crypto
      .createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
      .digest('base64');
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    socket.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The console's web processes, and how many of them share the test's mount namespace (none may).
// The HTTP status a WebSocket upgrade to the console's relay gets, sent with the given Origin (or none).
function relayUpgradeStatus(port, origin) {
  return new Promise((resolve) => {
    const headers = {
      Connection: 'Upgrade',
      Upgrade: 'websocket',
      'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': crypto.randomBytes(16).toString('base64'),
    };
    if (origin !== null) headers.Origin = origin;
    const req = http.request({ host: '127.0.0.1', port, path: '/stream', headers, timeout: STEP_TIMEOUT_MS });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve(res.statusCode);
    });
    req.on('response', (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', (e) => resolve(String(e.message)));
    req.end();
  });
}

function webProcessNamespaces() {
  const ownNs = fs.readlinkSync('/proc/self/ns/mnt');
  const info = (pid) => {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      return { ppid: Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]), exe: fs.readlinkSync(`/proc/${pid}/exe`) };
    } catch {
      return null;
    }
  };
  const fromConsole = (pid) => {
    for (let p = pid, depth = 0; p > 1 && depth < 10; depth += 1) {
      const i = info(p);
      if (!i) return false;
      if (i.exe === CONSOLE) return true;
      p = i.ppid;
    }
    return false;
  };
  let processes = 0;
  let outside = 0;
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    let comm = '';
    try {
      comm = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    } catch {
      continue;
    }
    if (!comm.startsWith('WebKitWebProces') || !fromConsole(Number(pid))) continue;
    processes += 1;
    try {
      if (fs.readlinkSync(`/proc/${pid}/ns/mnt`) === ownNs) outside += 1;
    } catch {
      outside += 1;
    }
  }
  return { processes, outside };
}

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-e2e-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_RUNTIME_DIR: path.join(home, 'runtime'),
  };
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  // The system's handler for web links: a script that records what it was asked to open.
  const openedFile = path.join(home, 'opened.txt');
  const openerScript = path.join(home, 'opener.sh');
  fs.writeFileSync(openerScript, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedFile}'\n`, { mode: 0o755 });
  fs.mkdirSync(path.join(env.XDG_DATA_HOME, 'applications'), { recursive: true });
  fs.writeFileSync(
    path.join(env.XDG_DATA_HOME, 'applications', 'e2e-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=e2e opener\nExec=${openerScript} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n`,
  );
  fs.mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  fs.writeFileSync(
    path.join(env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=e2e-opener.desktop\nx-scheme-handler/https=e2e-opener.desktop\n' +
      'x-scheme-handler/mailto=e2e-opener.desktop\n',
  );
  const opened = () => (fs.existsSync(openedFile) ? fs.readFileSync(openedFile, 'utf8') : '');
  const imeSim = await startImeSim(env);
  driverPort = await freePort();
  const driver = spawn(DRIVER, [`--port=${driverPort}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const peer = await startLoopbackPeer();
  try {
    await waitFor('the driver', () => request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
    const created = await request(
      'POST',
      '/session',
      {
        capabilities: {
          alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } },
        },
      },
      60000,
    );
    session = created.sessionId;
    client.session = session;
    check('session starts on the console', !!session, created);

    const version = await waitFor('the page', () =>
      exec(`const e = document.querySelector('[data-test=version]'); return e && /0\\.1\\.7/.test(e.textContent) ? e.textContent : null`),
    );
    check('page loads from the embedded assets and shows the version', /0\.1\.7/.test(version), version);
    check('page URL is the application scheme', (await wd('GET', '/url')).startsWith('vornale://localhost/'), null);

    let r = await run(`return await v.core.invoke('e2e_echo', { text: '你好' });`);
    check('command call returns its reply', r.ok && r.ok.echo === '你好' && r.ok.window === 'main', r);

    await imeThroughThePage(imeSim, run, check);

    r = await run(`return await v.core.invoke('e2e_fail_coded', {});`);
    check('command failure rejects with its text', r.err === 'E2E|故意失败', r);

    r = await run(`return await v.core.invoke('e2e_echo', {});`);
    check('missing argument is reported', typeof r.err === 'string' && r.err.includes('text'), r);

    r = await run(`return await v.core.invoke('no_such_command', {});`);
    check('unknown command is rejected', r.err === 'Command no_such_command not found', r);

    // A command that answers after the web view's idle script state was dropped (past 10 s without a call):
    // the answer arrives whole, and calls before and after it keep working.
    const lateText = '线路'.repeat(50000);
    for (const round of [1, 2]) {
      r = await run(`return await v.core.invoke('e2e_answer_late', { ms: 12500, text: ${JSON.stringify(lateText)} });`);
      check(`a call answered after 12.5 s arrives whole (round ${round})`, r.ok && r.ok.late === lateText, r.err || 'wrong text');
      r = await run(`
        const out = [];
        for (let i = 0; i < 20; i++) out.push((await v.core.invoke('e2e_echo', { text: 'after ' + i })).echo);
        try { await v.core.invoke('e2e_fail_coded', {}); } catch (e) { out.push(e); }
        try { await v.core.invoke('no_such_command', {}); } catch (e) { out.push(e); }
        return out;`);
      check(`calls after the late answer work (round ${round})`,
        r.ok && r.ok.length === 22 && r.ok[19] === 'after 19' && r.ok[20] === 'E2E|故意失败' &&
          r.ok[21] === 'Command no_such_command not found', r);
    }

    r = await run(`
      const got = [];
      const ch = new v.core.Channel((m) => got.push(m.index));
      const count = await v.core.invoke('e2e_channel_shuffle', { onEvent: ch, order: [2, 0, 4, 1, 3] });
      const end = Date.now() + 5000;
      while (got.length < count && Date.now() < end) await new Promise((res) => setTimeout(res, 20));
      return got;`);
    check('channel delivers out-of-order messages in index order', JSON.stringify(r.ok) === '[0,1,2,3,4]', r);

    // A channel outlives its page only on the console side: sending on it after a reload fails there.
    r = await run(`
      window.__late = [];
      await v.core.invoke('e2e_hold_channel', { onEvent: new v.core.Channel((m) => window.__late.push(m)) });
      return await v.core.invoke('e2e_send_on_held', {});`);
    check('channel send while the page lives', r.ok === 'sent', r);
    await run(`await v.core.invoke('e2e_hold_channel', { onEvent: new v.core.Channel(() => {}) });`);
    await wd('POST', '/refresh', {});
    await waitFor('the reloaded page', () =>
      exec(`const e = document.querySelector('[data-test=version]'); return e && /0\.1\.7/.test(e.textContent)`),
    );
    r = await run(`return await v.core.invoke('e2e_send_on_held', {});`);
    check('channel send after the page is gone fails on the console side', r.err === 'channel closed', r);

    r = await run(`return await v.core.invoke('plugin:app|version', {});`);
    check('framework version query answers 0.1.7', r.ok === '0.1.7', r);

    r = await run(`return await v.core.invoke('plugin:updater|check', {});`);
    check('updater plugin is refused to pages', r.err === 'Command plugin:updater|check not allowed by ACL', r);

    r = await run(`return await v.core.invoke('plugin:window|hide', {});`);
    check('window setter outside the grant is refused', r.err === 'Command plugin:window|hide not allowed by ACL', r);

    // Loopback HTTP and WebSocket from the application's secure scheme.
    const peerPort = peer.address().port;
    r = await run(
      `const port = arguments[0];
       const text = await (await fetch('http://127.0.0.1:' + port + '/')).text();
       const opened = await new Promise((res) => {
         const ws = new WebSocket('ws://127.0.0.1:' + port + '/stream');
         ws.onopen = () => { ws.close(); res(true); };
         ws.onerror = () => res(false);
         setTimeout(() => res(false), 5000);
       });
       return { text, opened };`,
      peerPort,
    );
    check('page reaches loopback HTTP', r.ok && r.ok.text === 'loopback-ok', r);
    check('page opens a loopback WebSocket', r.ok && r.ok.opened === true, r);
    // The console's relay admits exactly this origin (and clients that send none).
    check('page WebSocket names the application origin', peer.lastOrigin === 'vornale://localhost', peer.lastOrigin);

    // The console's own relay: its page connects; a page of another site (its Origin) is refused.
    r = await run(
      `const started = await v.core.invoke('stream_relay_start', {});
       const opened = await new Promise((res) => {
         const ws = new WebSocket('ws://127.0.0.1:' + started.port + '/stream');
         ws.onopen = () => { ws.close(); res(true); };
         ws.onerror = () => res(false);
         setTimeout(() => res(false), 5000);
       });
       return { port: started.port, opened };`,
    );
    check('page opens the console relay', r.ok && r.ok.opened === true, r);
    const relayPort = r.ok ? r.ok.port : 0;
    let status = await relayUpgradeStatus(relayPort, 'http://127.0.0.1:8080');
    check('relay refuses a foreign page origin', status === 403, status);
    status = await relayUpgradeStatus(relayPort, null);
    check('relay admits a client that names no origin', status === 101, status);


    r = await run(
      `const frame = document.createElement('iframe');
       const got = new Promise((res) => {
         window.addEventListener('message', (e) => { if (e.data && e.data.frame) res(e.data.frame); });
         setTimeout(() => res('no report'), 5000);
       });
       frame.src = 'http://127.0.0.1:' + arguments[0] + '/frame.html';
       document.body.appendChild(frame);
       const result = await got;
       frame.remove();
       return result;`,
      peerPort,
    );
    check(
      'a frame of another origin gets no bridge: ' + JSON.stringify(r.ok),
      r.ok && r.ok.api === 'undefined' && !/"ok":true/.test(r.ok.posted),
      r,
    );

    r = await run(`return { secure: window.isSecureContext, alert: String(window.alert).includes('[native code]') };`);
    check('application pages are a secure context', r.ok && r.ok.secure === true, r);
    check('the page alert is the native dialog', r.ok && r.ok.alert === false, r);

    // The asset file-source URL serves granted folders only.
    const granted = path.join(home, 'drive');
    fs.mkdirSync(granted);
    fs.writeFileSync(path.join(granted, 'a.txt'), 'granted-file');
    fs.writeFileSync(path.join(home, 'secret.txt'), 'secret');
    fs.symlinkSync(path.join(home, 'secret.txt'), path.join(granted, 'link.txt'));
    r = await run(
      `await v.core.invoke('e2e_allow_asset', { dir: arguments[0] });
       const read = async (p) => { try { const res = await fetch(v.core.convertFileSrc(p)); return res.ok ? await res.text() : 'status ' + res.status; } catch (e) { return 'refused'; } };
       return { inside: await read(arguments[0] + '/a.txt'), dotdot: await read(arguments[0] + '/../secret.txt'), link: await read(arguments[0] + '/link.txt') };`,
      granted,
    );
    check('asset URL serves a granted file', r.ok && r.ok.inside === 'granted-file', r);
    check('asset URL refuses .. and symlink escapes', r.ok && r.ok.dotdot !== 'secret' && r.ok.link !== 'secret', r);

    // Served files are data: the host must be localhost, a served document runs no script, and only the
    // application's own pages may embed a served image.
    const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
    fs.writeFileSync(path.join(granted, 'pixel.png'), Buffer.from(PNG, 'base64'));
    fs.writeFileSync(path.join(granted, 'page.html'), '<script>parent.postMessage({ ran: true }, "*")</script>drive page');
    r = await run(
      `const dir = arguments[0];
       const other = await fetch('asset://other-host/' + encodeURIComponent(dir + '/a.txt')).then((res) => res.ok ? 'served' : 'status ' + res.status, () => 'refused');
       const own = await new Promise((res) => {
         const img = new Image();
         img.onload = () => res('loaded ' + img.naturalWidth);
         img.onerror = () => res('refused');
         img.src = v.core.convertFileSrc(dir + '/pixel.png');
       });
       const ran = await new Promise((res) => {
         const frame = document.createElement('iframe');
         const onMessage = (e) => { if (e.data && e.data.ran) res('ran'); };
         window.addEventListener('message', onMessage);
         frame.src = v.core.convertFileSrc(dir + '/page.html');
         document.body.appendChild(frame);
         setTimeout(() => { window.removeEventListener('message', onMessage); frame.remove(); res('no script'); }, 2000);
       });
       return { other, own, ran };`,
      granted,
    );
    check('asset URL of another host is refused', r.ok && r.ok.other !== 'served', r);
    check('an app page shows a granted image', r.ok && r.ok.own === 'loaded 1', r);
    check('a drive HTML file served by the asset URL runs no script', r.ok && r.ok.ran === 'no script', r);
    const peerFrame = (page, key) =>
      run(
        `const frame = document.createElement('iframe');
         const got = new Promise((res) => {
           window.addEventListener('message', (e) => { if (e.data && e.data[arguments[1]] !== undefined) res(e.data[arguments[1]]); });
           setTimeout(() => res('no report'), 6000);
         });
         frame.src = arguments[0];
         document.body.appendChild(frame);
         const result = await got;
         frame.remove();
         return result;`,
        `http://127.0.0.1:${peerPort}/${page}`,
        key,
      );
    const assetUrl = await exec('return window.__VORNALE__.core.convertFileSrc(arguments[0])', path.join(granted, 'pixel.png'));
    r = await peerFrame('embed.html?' + encodeURIComponent(assetUrl), 'embed');
    check('a foreign frame cannot embed a granted image', r.ok === 'refused', r);

    // The clipboard: the application's pages read and write it; a foreign frame gets nothing.
    r = await run(`await navigator.clipboard.writeText('剪贴板 e2e'); return await navigator.clipboard.readText();`);
    check('an app page writes and reads the clipboard', r.ok === '剪贴板 e2e', r);
    r = await peerFrame('clip.html', 'clip');
    check('a foreign frame gets no clipboard text: ' + JSON.stringify(r.ok), r.ok && r.ok.text === undefined && r.ok.pasted !== 'true', r);

    // Navigation: a script cannot take the window to an outside page; a followed link opens in the system's
    // handler and the window stays on the application.
    const appUrl = await wd('GET', '/url');
    await exec(`location.replace('http://127.0.0.1:' + arguments[0] + '/outside.html?script')`, peerPort);
    await sleep(1500);
    let url = await wd('GET', '/url');
    r = await run(`return await v.core.invoke('e2e_echo', { text: 'still here' });`);
    check('a script cannot navigate the window to an outside page', url === appUrl && r.ok && r.ok.echo === 'still here', { url, r });
    await exec(
      `const a = document.createElement('a');
       a.id = 'e2e-outside-link';
       a.href = 'http://127.0.0.1:' + arguments[0] + '/outside.html?link';
       a.textContent = 'outside link';
       a.style = 'position:fixed;top:10px;left:10px;z-index:99999;font-size:24px;background:#fff';
       document.body.appendChild(a);`,
      peerPort,
    );
    await client.click('#e2e-outside-link');
    const openedText = await waitFor('the opener', () => (opened().includes('outside.html?link') ? opened() : null), 10000).catch(() => opened());
    url = await wd('GET', '/url');
    check('a followed outside link opens through the opener', openedText.includes(`127.0.0.1:${peerPort}/outside.html?link`), { openedText, outsideRequests });
    check('the window stays on the application after the link', url === appUrl, url);
    await exec(
      `const a = document.getElementById('e2e-outside-link');
       a.href = 'mailto:e2e@example.invalid';
       a.id = 'e2e-mail-link';`,
    );
    await client.click('#e2e-mail-link');
    const mailed = await waitFor('the mail link', () => (opened().includes('mailto:') ? opened() : null), 10000).catch(() => opened());
    check('a followed mail link opens through the opener', mailed.includes('mailto:e2e@example.invalid'), mailed);
    check('the window stays on the application after the mail link', (await wd('GET', '/url')) === appUrl, null);
    await exec(`document.getElementById('e2e-mail-link').remove()`);

    // The page's own window.close() goes through the close-requested veto.
    await run(`window.__closeVetoed = 0; window.__stopVeto = await v.window.getCurrentWindow().onCloseRequested((e) => { window.__closeVetoed += 1; e.preventDefault(); });`);
    await exec('window.close()');
    await sleep(500);
    r = await run(`return { vetoed: window.__closeVetoed, windows: await v.core.invoke('plugin:window|get_all_windows', {}) };`);
    check('window.close() passes the close veto', r.ok && r.ok.vetoed === 1 && r.ok.windows.includes('main'), r);
    r = await run(`return String(localStorage.getItem('e2e-absent'));`);
    check('a vetoed close leaves the page whole (its storage works)', r.ok === 'null', r);
    await exec('window.__stopVeto()');

    // The web process runs inside the sandbox: another mount namespace than the console's.
    const sandbox = webProcessNamespaces();
    check('the web processes run in the sandbox: ' + JSON.stringify(sandbox), sandbox.processes > 0 && sandbox.outside === 0, sandbox);

    // Every framework command the pages call answers on this desktop (those without a meaning here with their
    // documented no-op answer).
    const isSize = (v) => v && Number.isInteger(v.width) && Number.isInteger(v.height) && v.width > 0 && v.height > 0;
    const isPoint = (v) => v && Number.isInteger(v.x) && Number.isInteger(v.y);
    const isMonitor = (v) => v && isSize(v.size) && isPoint(v.position) && isSize(v.workArea.size) && v.scaleFactor >= 1;
    const FRAMEWORK = [
      ['app|version', {}, (v) => v === '0.1.7'],
      ['app|name', {}, (v) => v === 'Vornale'],
      ['app|identifier', {}, (v) => v === 'com.vornale.console'],
      ['app|supports_multiple_windows', {}, (v) => v === true],
      ['app|framework_version', {}, (v) => /^webkitgtk \d+\.\d+\.\d+$/.test(v)],
      ['app|bundle_type', {}, (v) => v === null],
      ['app|register_listener', { event: 'back-button' }, (v) => v === null],
      ['app|remove_listener', { event: 'back-button', id: 1 }, (v) => v === null],
      ['path|resolve_directory', { directory: 14 }, (v) => v === path.join(home, 'data', 'com.vornale.console')],
      ['path|resolve_directory', { directory: 21, path: 'x/../y' }, (v) => v === path.join(home, 'y')],
      ['path|resolve_directory', { directory: 16 }, (v) => v === path.join(home, 'cache', 'com.vornale.console')],
      ['path|join', { paths: ['a', 'b', '../c'] }, (v) => v === 'a/c'],
      ['path|resolve', { paths: ['/a', 'b', './c'] }, (v) => v === '/a/b/c'],
      ['path|normalize', { path: '/a//b/./c/..' }, (v) => v === '/a/b'],
      ['path|basename', { path: '/x/备份.tar', ext: '.tar' }, (v) => v === '备份'],
      ['path|dirname', { path: '/x/y.txt' }, (v) => v === '/x'],
      ['path|extname', { path: '/x/y.tar.gz' }, (v) => v === 'gz'],
      ['path|is_absolute', { path: 'rel/x' }, (v) => v === false],
      ['window|get_all_windows', {}, (v) => Array.isArray(v) && v.includes('main')],
      ['window|show', {}, (v) => v === null],
      ['window|set_focus', {}, (v) => v === null],
      ['window|inner_size', {}, isSize],
      ['window|outer_size', {}, isSize],
      ['window|inner_position', {}, isPoint],
      ['window|outer_position', {}, isPoint],
      ['window|scale_factor', {}, (v) => v >= 1],
      ['window|title', {}, (v) => v === 'Vornale控制台'],
      ['window|theme', {}, (v) => v === 'light' || v === 'dark'],
      ['window|current_monitor', {}, isMonitor],
      ['window|primary_monitor', {}, (v) => v === null || isMonitor(v)],
      ['window|available_monitors', {}, (v) => Array.isArray(v) && v.length > 0 && v.every(isMonitor)],
      ['window|monitor_from_point', { x: 10, y: 10 }, isMonitor],
      ['window|cursor_position', {}, isPoint],
      ['window|is_maximized', {}, (v) => typeof v === 'boolean'],
      ['window|is_minimized', {}, (v) => v === false],
      ['window|is_fullscreen', {}, (v) => v === false],
      ['window|is_focused', {}, (v) => typeof v === 'boolean'],
      ['window|is_visible', {}, (v) => v === true],
      ['window|is_decorated', {}, (v) => v === true],
      ['window|is_resizable', {}, (v) => v === true],
      ['window|is_maximizable', {}, (v) => v === true],
      ['window|is_minimizable', {}, (v) => v === true],
      ['window|is_closable', {}, (v) => v === true],
      ['window|is_enabled', {}, (v) => v === true],
      ['window|is_always_on_top', {}, (v) => v === false],
      ['window|activity_name', {}, (v) => v === null],
      ['window|scene_identifier', {}, (v) => v === null],
      ['webview|get_all_webviews', {}, (v) => Array.isArray(v) && v.includes('main')],
      ['webview|webview_size', {}, isSize],
      ['webview|webview_position', {}, isPoint],
      ['opener|open_url', { url: 'https://example.invalid/e2e' }, (v) => v === null],
      ['opener|reveal_item_in_dir', { path: path.join(granted, 'a.txt') }, (v) => v === null],
      ['resources|close', { rid: 1 }, (v) => v === null],
    ];
    const answers = await run(
      `const out = [];
       for (const [cmd, args] of arguments[0]) {
         out.push(await v.core.invoke('plugin:' + cmd, args).then((ok) => ({ ok }), (err) => ({ err: String(err) })));
       }
       return out;`,
      FRAMEWORK.map(([cmd, args]) => [cmd, args]),
    );
    FRAMEWORK.forEach(([cmd, args, good], i) => {
      const a = answers.ok && answers.ok[i];
      check(`framework command ${cmd} ${JSON.stringify(args)} answers`, a && !('err' in a) && good(a.ok), a || answers);
    });
    const openedByPage = await waitFor('the opener', () => (opened().includes('https://example.invalid/e2e') ? opened() : null), 10000).catch(() => opened());
    check('the opener got the page\'s open_url', openedByPage.includes('https://example.invalid/e2e'), openedByPage);
    r = await run(`return await v.core.invoke('plugin:menu|new', {});`);
    check('menus answer that they are not available', r.err === 'plugin:menu|new is not available in this console', r);

    // Windows: a control window with the grant, a "settings" window without it.
    const control = 'cloud-control-127-0-0-2-30000';
    r = await run(
      `await v.window.createWindow(arguments[0], { url: 'index.html#/control', title: arguments[0], width: 420, height: 600 });
       await v.window.createWindow('settings', { url: 'index.html#/control', title: 'settings', width: 400, height: 300 });
       return await v.core.invoke('plugin:window|get_all_windows', {});`,
      control,
    );
    check('windows are created at run time', r.ok && r.ok.includes(control) && r.ok.includes('settings'), r);
    await run(`window.__got = []; await v.event.listen('e2e-broadcast', (e) => window.__got.push(e.payload));`);

    const controlHandle = await waitFor('the control window', () => switchToLabel(control));
    check('control window has the bridge', !!controlHandle, null);
    await run(`window.__got = []; await v.event.listen('e2e-broadcast', (e) => window.__got.push(e.payload));`);
    r = await run(`await v.window.getCurrentWindow().setSize(500, 640); return 'sized';`);
    check('control window may call set_size', r.ok === 'sized', r);
    r = await run(`return await v.core.invoke('plugin:window|start_dragging', {}).then(() => 'ok');`);
    check('control window may call start_dragging', r.ok === 'ok', r);

    const settingsHandle = await waitFor('the settings window', () => switchToLabel('settings'));
    check('settings window has the bridge', !!settingsHandle, null);
    r = await run(`await v.window.getCurrentWindow().setSize(500, 640); return 'sized';`);
    check('settings window is refused set_size', r.err === 'Command plugin:window|set_size not allowed by ACL', r);
    r = await run(`return await v.core.invoke('plugin:app|version', {});`);
    check('settings window is refused every framework command', r.err === 'Command plugin:app|version not allowed by ACL', r);
    r = await run(`return await v.core.invoke('e2e_echo', { text: 'x' });`);
    check('settings window may call a console command', r.ok && r.ok.window === 'settings', r);

    // One local storage for all windows: a write in main raises a storage event in the control window.
    await switchToLabel(control);
    await exec(`window.__storage = []; window.addEventListener('storage', (e) => window.__storage.push(e.key + '=' + e.newValue));`);
    await switchToLabel('main');
    await exec(`localStorage.setItem('e2e-shared', 'v' + 1);`);
    await switchToLabel(control);
    const storage = await waitFor('the storage event', () => exec('return window.__storage.length ? window.__storage : null'), 5000).catch((e) => String(e));
    check('windows share local storage and its events', JSON.stringify(storage) === '["e2e-shared=v1"]', storage);
    await switchToLabel('settings');

    // An event to every window reaches the listening ones: emitted by the console, then by a page.
    await run(`return await v.core.invoke('e2e_broadcast', { payload: { n: 1 } });`);
    await switchToLabel('main');
    await run(`return await v.event.emit('e2e-broadcast', { n: 2 });`);
    await run(`return await v.event.emitTo(arguments[0], 'e2e-broadcast', { n: 3 });`, control);
    await sleep(500);
    const mainGot = await exec('return window.__got');
    await switchToLabel(control);
    const controlGot = await exec('return window.__got');
    const same = (got, want) => JSON.stringify(got) === JSON.stringify(want);
    check('event to all windows reaches main', same(mainGot, [{ n: 1 }, { n: 2 }]), mainGot);
    check('event to all windows reaches the control window', same(controlGot.slice(0, 2), [{ n: 1 }, { n: 2 }]), controlGot);
    check('event to one label reaches only that window', same(controlGot.slice(2), [{ n: 3 }]), controlGot);

    // A page may veto its window's close; destroy always closes it.
    await switchToLabel(control);
    await run(`window.__vetoed = 0; await v.window.getCurrentWindow().onCloseRequested((e) => { window.__vetoed += 1; e.preventDefault(); });`);
    await run(`await v.window.getCurrentWindow().close();`);
    await sleep(300);
    const vetoed = await exec('return window.__vetoed');
    await switchToLabel('main');
    r = await run(`return await v.core.invoke('plugin:window|get_all_windows', {});`);
    check('close request vetoed by the page keeps the window', vetoed === 1 && r.ok && r.ok.includes(control), { vetoed, r });
    r = await run(
      `await v.window.getWindow(arguments[0]).destroy();
       await new Promise((res) => setTimeout(res, 300));
       return await v.core.invoke('plugin:window|get_all_windows', {});`,
      control,
    );
    check('destroy closes the window', r.ok && !r.ok.includes(control) && r.ok.includes('main'), r);

    // A screenshot of the main window, after two animation frames.
    await switchToLabel('main');
    await run(`await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));`);
    const png = await screenshotVia(wd);
    const file = path.join(OUT, 'shell-e2e-main.png');
    fs.writeFileSync(file, Buffer.from(png, 'base64'));
    check('screenshot of the main window saved', fs.statSync(file).size > 1000, file);

    await wd('DELETE', '', undefined, 30000);
    session = '';
  } catch (e) {
    check('end-to-end run', false, String(e && e.stack ? e.stack : e));
  } finally {
    if (session) await wd('DELETE', '', undefined, 10000).catch(() => {});
    peer.close();
    driver.kill('SIGTERM');
    if (imeSim) await imeSim.stop();
    client.agent.destroy();
    fs.rmSync(home, { recursive: true, force: true });
  }
  tally.finish();
}

main();
