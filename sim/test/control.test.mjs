// The simulator as C++ tests use it: the CLI's JSON line, the control API, the box HTTP surface
// and the bridge ports relayed into the instance.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { Reader, sleep, tcpConnect, until } from './helpers.mjs';

const IP = '127.0.0.23';
const CLI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../bin/sim.mjs');
let proc;
let control;

async function api(method, p, body) {
  const r = await fetch(control + p, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: r.status, body: await r.json() };
}

before(async () => {
  proc = spawn('node', [CLI, '--stdin-lifeline', '--max-lifetime', '300'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve) => readline.createInterface({ input: proc.stdout }).once('line', resolve));
  control = JSON.parse(line).control;
});

after(async () => {
  const gone = new Promise((r) => proc.once('exit', r));
  proc.stdin.end(); // the lifeline: the simulator stops when its parent lets go
  await gone;
});

test('the CLI prints the control URL and the API builds a box with an instance', async () => {
  assert.match(control, /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.deepEqual((await api('GET', '/health')).body, { ok: true });
  const box = await api('POST', '/boxes', { ip: IP, slots: 24 });
  assert.equal(box.status, 200);
  assert.equal(box.body.apiPort, 8000);
  const inst = await api('POST', `/boxes/${IP}/instances`, { slot: 3, name: 'phone-3' });
  assert.equal(inst.status, 200, JSON.stringify(inst.body));
  assert.equal(inst.body.serial, `${IP}:30200`);
  assert.deepEqual([inst.body.apiPort, inst.body.bridgeVideoPort, inst.body.bridgeControlPort], [30201, 30240, 30241]);
  const errors = [
    ['POST', `/boxes/${IP}/instances`, { slot: 3 }, 409],
    ['POST', `/boxes/${IP}/instances`, { slot: 25 }, 400],
    ['POST', '/boxes', { ip: '10.0.0.5' }, 400],
    ['POST', `/instances/${IP}-3/knobs`, { nosuch: 1 }, 400],
    ['GET', '/instances/nope', undefined, 404],
  ];
  for (const [m, p, b, status] of errors) assert.equal((await api(m, p, b)).status, status, `${m} ${p}`);
});

test('box HTTP: /info/device and /android envelopes, request log and per-route faults', async () => {
  const base = `http://${IP}:8000`;
  const info = await (await fetch(`${base}/info/device`)).json();
  assert.equal(info.code, 200);
  for (const k of ['device_id', 'model', 'version', 'hwaddr', 'cpuload']) assert.equal(typeof info.data[k], 'string', k);
  assert.equal(Number.isInteger(info.data.cputemp), true);
  const list = await (await fetch(`${base}/android`)).json();
  assert.equal(list.data.count, 1);
  const rec = list.data.list[0];
  assert.equal(rec.indexNum, 3);
  assert.equal(rec.name, 'phone-3');
  assert.equal(rec.portBindings['5555/tcp'][0].HostPort, '30200');
  assert.equal(rec.portBindings['27184/tcp'][0].HostPort, '30241');

  const faults = [
    { knobs: { status: 503 }, check: async (r) => assert.equal(r.status, 503) },
    { knobs: { html: true }, check: async (r) => assert.match(await r.text(), /^<html>/) },
    { knobs: { badEnvelope: true }, check: async (r) => assert.equal(typeof (await r.json()).code, 'string') },
    { knobs: { delayMs: 300 }, check: async (r, ms) => assert.ok(ms >= 250 && r.status === 200) },
  ];
  for (const f of faults) {
    await api('POST', `/boxes/${IP}/routes`, { path: '/info/device', ...f.knobs });
    const t0 = Date.now();
    const r = await fetch(`${base}/info/device`);
    await f.check(r, Date.now() - t0);
    await api('POST', `/boxes/${IP}/routes`, { path: '/info/device', status: 0, html: false, badEnvelope: false, delayMs: 0 });
  }
  const log = (await api('GET', `/boxes/${IP}/requests`)).body;
  assert.ok(log.filter((e) => e.path === '/info/device').length >= 5);
  assert.equal((await fetch(`${base}/nothing`)).status, 404);
});

test('bridge ports on the box address reach TCP listeners inside the instance', async () => {
  const id = `${IP}-3`;
  // Something inside the sandbox listens on the bridge's control port, as the bridge would.
  const run = await api('POST', `/instances/${id}/shell`, { cmd: 'nohup socat TCP-LISTEN:27184,reuseaddr,fork EXEC:cat >/dev/null 2>&1 & echo ok' });
  assert.equal(run.body.stdout.trim(), 'ok');
  const echo = await until(async () => {
    try {
      const s = await tcpConnect(30241, IP);
      const r = new Reader(s);
      s.write('{"v":1,"op":"ping"}\n');
      const got = (await r.read(20, 2000)).toString();
      s.destroy();
      return got;
    } catch {
      return null;
    }
  });
  assert.equal(echo, '{"v":1,"op":"ping"}\n');
  // Nothing listens on the video port: the connection is dropped.
  const s = await tcpConnect(30240, IP);
  const r = new Reader(s);
  await assert.rejects(r.read(1, 3000));
});

test('instance API: uploads land in /sdcard/upload; faults per route', async () => {
  const id = `${IP}-3`;
  const form = new FormData();
  form.append('file', new Blob([Buffer.from('photo bytes')]), 'pic.jpg');
  const r = await (await fetch(`http://${IP}:30201/upload`, { method: 'POST', body: form })).json();
  assert.equal(r.code, 200);
  const info = (await api('GET', `/instances/${id}/file?path=/sdcard/upload/pic.jpg`)).body;
  assert.deepEqual([info.exists, info.size], [true, 11]);
  await api('POST', `/instances/${id}/routes`, { path: '/upload', badEnvelope: true });
  assert.equal((await (await fetch(`http://${IP}:30201/upload`, { method: 'POST', body: form })).json()).code, 500);
  const log = (await api('GET', `/instances/${id}/logs?kind=api`)).body;
  assert.deepEqual(log.map((e) => e.file), ['/sdcard/upload/pic.jpg', '/sdcard/upload/pic.jpg']);

  // holdUntil keeps requests open until that many have come; each entry says how many were open when it came.
  await api('POST', `/instances/${id}/routes`, { path: '/upload' });
  await api('POST', `/instances/${id}/routes`, { path: '/upload', holdUntil: 3 });
  const upload = () => fetch(`http://${IP}:30201/upload`, { method: 'POST', body: form }).then((res) => res.json());
  const first = [upload(), upload()];
  await sleep(300); // give the first two time to be answered if they were not held
  assert.deepEqual((await Promise.all([...first, upload()])).map((a) => a.code), [200, 200, 200]);
  assert.equal((await upload()).code, 200);
  const counts = (await api('GET', `/instances/${id}/logs?kind=api`)).body.slice(2).map((e) => e.inflight);
  assert.deepEqual([Math.max(...counts.slice(0, 3)), counts[3]], [3, 1]);
  await api('POST', `/instances/${id}/routes`, { path: '/upload' });

  // A name the file system cannot hold is answered with an error envelope, as a phone does, not left open.
  const long = new FormData();
  long.append('file', new Blob([Buffer.from('x')]), `${'n'.repeat(300)}.txt`);
  const refused = await (await fetch(`http://${IP}:30201/upload`, { method: 'POST', body: long })).json();
  assert.deepEqual([refused.code, refused.msg], [500, 'save failed: ENAMETOOLONG']);
});

test('state changes and logs through the API', async () => {
  const id = `${IP}-3`;
  const st = await api('POST', `/instances/${id}/state`, { state: 'booting', bootDelayMs: 200, bootMode: 'prop' });
  assert.equal(st.body.state, 'booting');
  await until(async () => (await api('GET', `/instances/${id}`)).body.state === 'device');
  const logs = (await api('GET', `/instances/${id}/logs?kind=state`)).body;
  assert.deepEqual(logs.map((e) => e.state).slice(-2), ['booting', 'device']);
  assert.equal((await api('DELETE', `/instances/${id}`)).status, 200);
  assert.equal((await api('GET', `/instances/${id}`)).status, 404);
});
