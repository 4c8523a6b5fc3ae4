// The boxes' automation agent: operations on agent-only devices, the envelope for bad bodies, faults for calls
// N..M, the call log, the agent on port 8000 beside a box API on another port, and an agent that is down.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { Sim } from '../lib/sim.mjs';

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

const sim = await Sim.start({ controlPort: 0 });
const box = await sim.createBox({ apiPort: await freePort() });
after(() => sim.stop());

const control = (method, path, body) => sim.route(method, new URL(path, 'http://x'), body ?? {});

function post(path, text, port = 8000) {
  return new Promise((resolve) => {
    const req = http.request({ host: box.ip, port, path, method: 'POST', agent: false, headers: { 'Content-Type': 'application/json' } }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
      res.on('error', (e) => resolve({ error: e.code || e.message }));
    });
    req.on('error', (e) => resolve({ error: e.code || e.message }));
    req.end(text);
  });
}
const call = async (path, obj, port) => {
  const r = await post(path, JSON.stringify(obj), port);
  return r.error ? r : { status: r.status, ...JSON.parse(r.body) };
};

await control('POST', `/boxes/${box.id}/agent/devices`, { name: 'a1', screen: '1080x2400', screenOn: false, foreground: 'com.x' });

test('operations on an agent-only device', async () => {
  assert.equal((await call('/rpa/check', { name: 'a1' })).code, 0);
  assert.deepEqual((await call('/rpa/is_screen_on', { name: 'a1' })).data, { on: false });
  await call('/rpa/key', { name: 'a1', code: 26 });
  assert.deepEqual((await call('/rpa/is_screen_on', { name: 'a1' })).data, { on: true });
  assert.equal((await call('/rpa/shell', { name: 'a1', cmd: 'wm size' })).data.output, 'Physical size: 1080x2400\n');
  await call('/rpa/open_app', { name: 'a1', pkg: 'com.demo' });
  const fg = await call('/rpa/shell', { name: 'a1', cmd: 'dumpsys activity activities | grep -m1 topResumedActivity' });
  assert.match(fg.data.output, /com\.demo/);
  // The box API's own port serves the agent too.
  assert.equal((await call('/rpa/click', { name: 'a1', x: 1, y: 2 }, box.apiPort)).code, 0);
});

test('bad bodies and unknown operations answer a non-zero code', async () => {
  for (const [path, text] of [['/rpa/check', '[1]'], ['/rpa/check', '{"name":5}'], ['/rpa/check', 'nope'], ['/rpa/fly', '{"name":"a1"}'], ['/rpa/check', '{"name":"ghost"}']]) {
    const r = JSON.parse((await post(path, text)).body);
    assert.notEqual(r.code, 0, `${path} ${text}`);
  }
});

test('faults for calls N..M of a device and path', async () => {
  await control('POST', `/boxes/${box.id}/agent/faults`, { device: 'a1', path: '/rpa/click', from: 2, to: 3, code: 7, message: 'busy' });
  const codes = [];
  for (let i = 0; i < 4; i++) codes.push((await call('/rpa/click', { name: 'a1', x: 0, y: 0 })).code);
  assert.deepEqual(codes, [0, 7, 7, 0]);
  await control('DELETE', `/boxes/${box.id}/agent/faults`);
  const table = [
    [{ codeText: true }, (r) => assert.equal(r.body, '{"code":"0","data":null}')],
    [{ codeFloat: true }, (r) => assert.equal(r.body, '{"code":0.0,"data":1}')],
    [{ html: true }, (r) => assert.equal(r.status, 502)],
    [{ status500: true }, (r) => assert.equal(r.status, 500)],
    [{ rawControl: true }, (r) => assert.match(r.body, /\t/)],
    [{ cut: true }, (r) => assert.ok(r.error || r.body.length < 20)],
    [{ oversize: 5 << 20 }, (r) => assert.equal(r.body.length, 5 << 20)],
    [{ reset: true }, (r) => assert.equal(r.error, 'ECONNRESET')],
  ];
  for (const [fault, check] of table) {
    await control('POST', `/boxes/${box.id}/agent/faults`, { path: '/rpa/connect', ...fault });
    check(await post('/rpa/connect', '{"name":"a1"}'));
    await control('DELETE', `/boxes/${box.id}/agent/faults`);
  }
});

test('the call log keeps bodies as received, with times; down refuses connections', async () => {
  await control('DELETE', `/boxes/${box.id}/agent/calls`);
  await post('/rpa/touch', '{"action":"down","name":"a1","x":540,"y":600}');
  const calls = await control('GET', `/boxes/${box.id}/agent/calls`);
  assert.equal(calls.length, 1);
  assert.equal(calls[0].body, '{"action":"down","name":"a1","x":540,"y":600}');
  assert.equal(calls[0].device, 'a1');
  assert.equal(calls[0].code, 0);
  assert.ok(calls[0].repliedMs >= calls[0].arrivedMs);
  await control('POST', `/boxes/${box.id}/agent/down`, { down: true });
  assert.equal((await post('/rpa/check', '{"name":"a1"}')).error, 'ECONNREFUSED');
  await control('POST', `/boxes/${box.id}/agent/down`, { down: false });
  assert.equal((await call('/rpa/check', { name: 'a1' })).code, 0);
});

test('an instance of the box: its shell, foreground and screen', async () => {
  const inst = await sim.createInstance(box.id, { slot: 1, knobs: { screen: '1080x2400', screenOverride: '720x1600' } });
  const shell = async (cmd) => (await call('/rpa/shell', { name: inst.name, cmd })).data.output;
  assert.equal(await shell('wm size'), 'Physical size: 1080x2400\nOverride size: 720x1600\n');
  assert.match(await shell('dumpsys window | grep mCurrentFocus | grep -v null'), /com\.android\.launcher3/);
  assert.equal((await call('/rpa/open_app', { name: inst.name, pkg: 'com.demo.app' })).code, 0);
  assert.match(await shell('dumpsys activity activities | grep -m1 topResumedActivity'), /com\.demo\.app\/\.MainActivity/);
  assert.deepEqual((await call('/rpa/is_screen_on', { name: inst.name })).data, { on: true });
});

test('every operation takes its fields; a missing or mistyped one answers code 51', async () => {
  await control('POST', `/boxes/${box.id}/agent/devices`, { name: 'a2', screen: '720x1280' });
  const table = [
    ['dump_ui', {}], ['screenshot', { quality: 60 }], ['open_app', { pkg: 'com.a' }], ['stop_app', { pkg: 'com.a' }],
    ['click', { x: 1, y: 2 }], ['double_click', { x: 1, y: 2 }], ['long_press', { x: 1, y: 2, duration: 700 }],
    ['click_text', { text: '好' }], ['click_id', { resourceid: 'id/a' }], ['click_desc', { desc: 'd' }],
    ['swipe', { x1: 1, y1: 2, x2: 3, y2: 4, duration: 420 }], ['touch', { action: 'move', x: 1, y: 2, touchId: 9 }],
    ['input_text', { text: 'hi' }], ['key', { code: 4 }], ['shell', { cmd: 'wm size', timeout: 10 }],
  ];
  await control('DELETE', `/boxes/${box.id}/agent/calls`);
  for (const [op, fields] of table) {
    assert.equal((await call(`/rpa/${op}`, { name: 'a2', ...fields })).code, 0, op);
    // The first field is a required one wherever there is one (quality is optional).
    const dropped = op === 'screenshot' ? undefined : Object.keys(fields)[0];
    if (dropped) assert.equal((await call(`/rpa/${op}`, { name: 'a2', ...fields, [dropped]: undefined })).code, 51, `${op} without ${dropped}`);
  }
  for (const bad of [{ action: 'tap', x: 1, y: 1 }, { action: 'up', x: 1, y: 1, touchId: 10 }, { action: 'up', x: '1', y: 1 }]) {
    assert.equal((await call('/rpa/touch', { name: 'a2', ...bad })).code, 51, JSON.stringify(bad));
  }
  assert.equal((await call('/rpa/shell', { name: 'a2', cmd: 'wm size', timeout: 2.5 })).code, 51);
  const logged = (await control('GET', `/boxes/${box.id}/agent/calls`)).find((c) => c.path === '/rpa/swipe');
  assert.deepEqual(JSON.parse(logged.body), { name: 'a2', x1: 1, y1: 2, x2: 3, y2: 4, duration: 420 });
  assert.match((await call('/rpa/dump_ui', { name: 'a2' })).data.xml, /<hierarchy/);
});

test('dump_ui knobs, HTML pages with a given status, an instance with its screen off', async () => {
  for (const [uiTree, check] of [['empty', (r) => assert.equal(r.data.xml, '')], ['fail', (r) => assert.equal(r.code, 9)]]) {
    await control('POST', `/boxes/${box.id}/agent/devices`, { name: `ui-${uiTree}`, uiTree });
    check(await call('/rpa/dump_ui', { name: `ui-${uiTree}` }));
  }
  await control('POST', `/boxes/${box.id}/agent/faults`, { path: '/rpa/check', html: 503 });
  const r = await post('/rpa/check', '{"name":"a2"}');
  assert.equal(r.status, 503);
  assert.match(r.body, /^<html>/);
  await control('DELETE', `/boxes/${box.id}/agent/faults`);
  const inst = await sim.createInstance(box.id, { slot: 2, knobs: { screenOn: false, uiTree: 'empty' } });
  assert.deepEqual((await call('/rpa/is_screen_on', { name: inst.name })).data, { on: false });
  assert.equal((await call('/rpa/dump_ui', { name: inst.name })).data.xml, '');
});
