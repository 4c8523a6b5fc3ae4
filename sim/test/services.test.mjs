// The services beside the boxes: the member service over HTTPS with the test CA (and its untrusted
// listener), the boxes' echo and scripted routes, and the logging forward proxy.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { Sim } from '../lib/sim.mjs';

const sim = await Sim.start({ controlPort: 0 });
after(() => sim.stop());
const control = async (method, path, body) => {
  const r = await fetch(sim.controlUrl + path, { method, body: body ? JSON.stringify(body) : undefined });
  return r.json();
};

function request(url, { method = 'GET', body, headers = {}, ca, agent } = {}) {
  return new Promise((resolve, reject) => {
    const mod = url.startsWith('https:') ? https : http;
    const req = mod.request(url, { method, headers, ca, agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('member service: HTTPS trusted through the test CA, knobs and request log', async () => {
  const m = await control('POST', '/member');
  const ca = fs.readFileSync(m.caFile);
  const login = await request(`${m.base}vornale/open/v1/auth/login`, { method: 'POST', ca, body: '{"target":"a"}', headers: { token: 't' } });
  assert.equal(login.status, 200);
  assert.equal(JSON.parse(login.body).loginName, 'a');
  await assert.rejects(request(`${m.untrustedBase}vornale/open/v1/auth/login`, { method: 'POST', ca }));
  await control('POST', '/member/routes', { path: '/auth/forgot', status: 500, raw: '<html>x</html>' });
  const forgot = await request(`${m.base}vornale/open/v1/auth/forgot`, { method: 'POST', ca });
  assert.deepEqual([forgot.status, forgot.headers['content-type'], forgot.body.toString()], [500, 'text/html', '<html>x</html>']);
  await control('POST', '/member/routes', { path: '/auth/forgot', reset: 'headers' });
  await assert.rejects(request(`${m.base}vornale/open/v1/auth/forgot`, { method: 'POST', ca }));
  const log = await control('GET', '/member/requests');
  assert.equal(log[0].path, '/backend/vornale/open/v1/auth/login');
  assert.equal(log[0].body, '{"target":"a"}');
  assert.deepEqual(log[0].headers.find(([n]) => n === 'token'), ['token', 't']);
});

test('box routes: echo with multipart parts in order, scripts that reset and hold', async () => {
  const box = await control('POST', '/boxes', {});
  const base = `http://${box.ip}:${box.apiPort}`;
  const multipart = '--b\r\nContent-Disposition: form-data; name="f"\r\n\r\nv\r\n' +
    '--b\r\nContent-Disposition: form-data; name="up"; filename="a.bin"\r\nContent-Type: image/png\r\n\r\n\x01\x02\r\n--b--\r\n';
  const echo = JSON.parse((await request(`${base}/sim/echo?x=1`, { method: 'PATCH', body: Buffer.from(multipart, 'latin1'), headers: { 'Content-Type': 'multipart/form-data; boundary=b' } })).body);
  assert.equal(echo.method, 'PATCH');
  assert.equal(echo.url, '/sim/echo?x=1');
  assert.deepEqual(echo.parts, [
    { name: 'f', filename: null, contentType: null, dataB64: Buffer.from('v').toString('base64') },
    { name: 'up', filename: 'a.bin', contentType: 'image/png', dataB64: Buffer.from([1, 2]).toString('base64') },
  ]);
  await control('POST', `/boxes/${box.ip}/scripts`, { name: 'cut', headers: [['Content-Type', 'text/event-stream']], steps: [{ text: 'data: 1\n\n' }], end: 'reset' });
  await assert.rejects(request(`${base}/sim/script/cut`));
  await control('POST', `/boxes/${box.ip}/scripts`, { name: 'held', steps: [{ text: 'x' }], end: 'hold' });
  const agent = new http.Agent();
  await new Promise((resolve) => {
    const req = http.get(`${base}/sim/script/held`, { agent }, (res) => res.once('data', () => { req.destroy(); resolve(); }));
  });
  let closed;
  for (let i = 0; i < 50 && !closed; i++) {
    closed = (await control('GET', `/boxes/${box.ip}/script-log`)).find((e) => e.name === 'held' && e.closedAt);
    if (!closed) await new Promise((r) => setTimeout(r, 20));
  }
  assert.ok(closed);
});

test('forward proxy: absolute-form requests and CONNECT tunnels are logged', async () => {
  const box = await control('POST', '/boxes', {});
  const p = await control('POST', '/proxies');
  const viaProxy = await request(`${p.url}/ignored`, {});
  assert.equal(viaProxy.status, 400); // not absolute-form: refused
  const forwarded = await new Promise((resolve, reject) => {
    http.get({ host: p.ip, port: p.port, path: `http://${box.ip}:${box.apiPort}/info/device` }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    }).on('error', reject);
  });
  assert.equal(forwarded, 200);
  const tunnelled = await new Promise((resolve, reject) => {
    http.request({ host: p.ip, port: p.port, method: 'CONNECT', path: `${box.ip}:${box.apiPort}` }).on('connect', (res, socket) => {
      socket.end();
      resolve(res.statusCode);
    }).on('error', reject).end();
  });
  assert.equal(tunnelled, 200);
  const log = await control('GET', `/proxies/${p.ip}/log`);
  assert.deepEqual(log.map((e) => e.kind), ['forward', 'connect']);
  assert.equal(log[1].target, `${box.ip}:${box.apiPort}`);
});

test('vendor host: image list over http and https, route faults and the request log', async () => {
  const v = await control('POST', '/vendor');
  const ca = fs.readFileSync(v.caFile);
  const path = '/api/api.php?type=get_mirror_list2';
  const plain = await request(v.httpBase + path, { headers: { 'user-agent': 'ua-test' } });
  assert.equal(plain.status, 200);
  assert.equal(JSON.parse(plain.body).code, 200);
  const secure = await request(v.httpsBase + path, { ca });
  assert.equal(secure.status, 200);
  await control('POST', '/vendor/routes', { route: path, status: 503, raw: 'down' });
  const down = await request(v.httpBase + path);
  assert.deepEqual([down.status, down.body.toString()], [503, 'down']);
  await control('POST', '/vendor/routes', { route: path, reset: true });
  await assert.rejects(request(v.httpBase + path));
  await control('POST', '/vendor/routes', { route: path });
  assert.equal((await request(v.httpBase + '/api/api.php?type=other')).status, 404);
  const log = await control('GET', '/vendor/requests');
  assert.deepEqual(log.map((e) => [e.scheme, e.query]).slice(0, 2), [['http', '?type=get_mirror_list2'], ['https', '?type=get_mirror_list2']]);
  assert.deepEqual(log[0].headers.find(([n]) => n === 'user-agent'), ['user-agent', 'ua-test']);
  await control('DELETE', '/vendor/requests');
  assert.deepEqual(await control('GET', '/vendor/requests'), []);
});

test('vendor account: sign-in with an SMS code, 3030 on stale tokens, paged listing and the form log', async () => {
  const v = await control('POST', '/vendor');
  const ca = fs.readFileSync(v.caFile);
  await control('POST', '/vendor/account', { reset: true, users: [{ uname: 'u', password: 'pw', sms: true, score: '3' }], generateBoxes: 3 });
  const form = (pairs) => pairs.map(([k, val]) => `${k}=${encodeURIComponent(val)}`).join('&');
  const call = async (path, pairs) => {
    const r = await request(v.httpsBase + path, { method: 'POST', ca, body: form(pairs), headers: { 'content-type': 'application/x-www-form-urlencoded; charset=UTF-8' } });
    return JSON.parse(r.body);
  };
  const api = (type, data) => call('/api/api.php', [['type', type], ['data', JSON.stringify(data)], ['lang', 'zh_cn']]);
  const pwd = '8fe4c11451281c094a6578e6ddbf5eed'; // MD5 of "pw"
  assert.equal((await api('login', { uname: 'u', pwd })).code, 202);
  const { vkey } = (await api('get_phone_vcode', { act: 'com', phone: '1' })).data;
  const login = await api('login', { uname: 'u', pwd, vcode: '246810', vkey });
  assert.equal(login.code, 200);
  const { token, spid } = login.data;
  assert.equal((await api('get_user_att', { token, spid })).data.score, '3');
  const list = await call('/pc/ajax.php?c=index&a=get_user_rabbet_list_v2', [['token', token], ['page', '1'], ['limit', '2']]);
  assert.deepEqual([list.count, list.data.map((b) => b.rabbet)], [3, ['g0', 'g1']]);
  await control('POST', '/vendor/account', { expireTokens: true });
  assert.equal((await api('get_user_att', { token, spid })).code, 3030);
  await control('POST', '/vendor/routes', { route: '/api/api.php?type=get_phone_vcode', code: '00' });
  assert.equal((await api('get_phone_vcode', { phone: '1' })).code, '00');
  await control('POST', '/vendor/routes', { route: '/api/api.php?type=get_phone_vcode' });
  const log = await control('GET', '/vendor/requests');
  const last = log[log.length - 1];
  assert.deepEqual(last.pairs[0], ['type', 'get_phone_vcode']);
  assert.deepEqual(last.data, { phone: '1' });
});

test('vendor orders: payment code as text or PNG, paying moves the seats on, per-action codes', async () => {
  const v = await control('POST', '/vendor');
  const ca = fs.readFileSync(v.caFile);
  const soon = '2026-01-02 00:00:00';
  await control('POST', '/vendor/account', {
    reset: true,
    users: [{ uname: 'u', password: 'pw' }],
    packages: [{ id: 'p30', name: '30天', day: '30', price: '19.9', state: '1' }],
    boxes: [{ rabbet: 'HW1', snum: 'S1', notes: '', child: { 1: { state: 1, extime: soon, utime: 5 }, 2: { state: 2, extime: '2025-01-01 00:00:00', utime: 0 } } }],
  });
  const form = (pairs) => pairs.map(([k, val]) => `${k}=${encodeURIComponent(val)}`).join('&');
  const call = async (path, pairs) => {
    const r = await request(v.httpsBase + path, { method: 'POST', ca, body: form(pairs), headers: { 'content-type': 'application/x-www-form-urlencoded; charset=UTF-8' } });
    return JSON.parse(r.body);
  };
  const api = (type, data) => call('/api/api.php', [['type', type], ['data', JSON.stringify(data)], ['lang', 'zh_cn']]);
  const { token, spid } = (await api('login', { uname: 'u', pwd: '8fe4c11451281c094a6578e6ddbf5eed' })).data;
  const order = (await api('get_order_v2', { token, spid, rabbet: '{"HW1":["1","2"]}', package: 'p30', money: '39.80', paytype: 'zfb' })).data;
  assert.equal(order.qrcode, `https://pay.example/${order.oid}`);
  await control('POST', '/vendor/account', { orderStates: { [order.oid]: '3' } });
  assert.equal((await api('query_order', { token, spid, id: order.oid })).data.state, '3');
  await control('POST', '/vendor/account', { orderStates: { [order.oid]: '2' } });
  assert.equal((await api('query_order', { token, spid, id: order.oid })).data.state, '2');
  const list = await call('/pc/ajax.php?c=index&a=get_user_rabbet_list_v2', [['token', token], ['page', '1'], ['limit', '20']]);
  const child = list.data[0].child;
  assert.deepEqual([child[1].state, child[2].state], [0, 0]);
  // Seat 1 ran out in the past here too, so both run 30 days from now.
  for (const s of [child[1], child[2]]) assert.ok(Math.abs(s.utime - 30 * 86400) < 5, JSON.stringify(s));

  await control('POST', '/vendor/account', { qrcodeForm: 'png' });
  const png = (await api('get_order_v2', { token, spid, rabbet: '{"HW1":["1"]}', package: 'p30', money: '19.90', paytype: 'zfb' })).data;
  const bytes = Buffer.from(png.qrcode, 'base64');
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const file = `${fs.mkdtempSync('/tmp/sim-qr-')}/qr.png`;
  fs.writeFileSync(file, bytes);
  const { execFileSync } = await import('node:child_process');
  assert.equal(execFileSync('zbarimg', ['-q', '--raw', '-Sbinary', file]).toString(), `https://pay.example/${png.oid}`);
  fs.rmSync(file.replace(/\/qr\.png$/, ''), { recursive: true });

  await control('POST', '/vendor/routes', { route: '/api/api.php?type=get_order_v2', code: 403 });
  assert.equal((await api('get_order_v2', { token, spid, rabbet: '{}', package: 'p30', money: '0', paytype: 'zfb' })).code, 403);
  await control('POST', '/vendor/routes', { route: '/api/api.php?type=get_order_v2' });
});
