// The box's transfer routes: ranged backup downloads and their faults, the hashed restore body with its
// scripted stream, phone-model packs.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import crypto from 'node:crypto';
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

function request(method, path, { headers = {}, body } = {}) {
  return new Promise((resolve) => {
    const req = http.request({ host: box.ip, port: box.apiPort, method, path, headers }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      const done = (aborted) => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks), aborted });
      res.on('end', () => done(false));
      res.on('aborted', () => done(true));
      res.on('error', () => done(true));
    });
    req.on('error', (e) => resolve({ error: e.code || e.message }));
    req.end(body);
  });
}

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

test('a backup is served whole, by range, and refused past its end', async () => {
  const { size, sha256 } = box.transfers.control({ op: 'backup', name: 'a b.tar', size: 300000, seed: 2 });
  assert.equal(size, 300000);
  const whole = await request('GET', '/backup/download?name=a+b.tar&delete=false');
  assert.equal(whole.status, 200);
  assert.equal(sha(whole.body), sha256);
  const tail = await request('GET', '/backup/download?name=a+b.tar', { headers: { Range: 'bytes=100000-' } });
  assert.equal(tail.status, 206);
  assert.equal(tail.headers['content-range'], 'bytes 100000-299999/300000');
  assert.deepEqual(tail.body, whole.body.subarray(100000));
  const past = await request('GET', '/backup/download?name=a+b.tar', { headers: { Range: 'bytes=300000-' } });
  assert.equal(past.status, 416);
  assert.equal(past.headers['content-range'], 'bytes */300000');
  const unknown = await request('GET', '/backup/download?name=none');
  assert.match(unknown.headers['content-type'], /json/);
  assert.ok(JSON.parse(unknown.body).message);
  box.transfers.control({ op: 'fault', path: '/backup/download', fault: { cutAfter: 1000 } });
  const cut = await request('GET', '/backup/download?name=a+b.tar');
  assert.equal(cut.headers['content-length'], '300000');
  assert.equal(cut.body.length, 1000);
  box.transfers.control({ op: 'fault', path: '/backup/download', fault: null });
  const last = box.transfers.log.at(-1);
  assert.equal(last.query, '?name=a+b.tar');
});

test('the restore body is hashed and the script played', async () => {
  box.transfers.control({ op: 'importScript', steps: [{ text: 'data: {"stage":"complete"}\n\n' }] });
  const body = Buffer.alloc(200000, 7);
  const r = await request('POST', '/androidV2/import?filename=x', {
    headers: { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length },
    body,
  });
  assert.equal(r.status, 200);
  assert.equal(r.body.toString(), 'data: {"stage":"complete"}\n\n');
  const entry = box.transfers.log.at(-1);
  assert.equal(entry.sha256, sha(body));
  assert.equal(entry.lengthMatches, true);
});

test('packs are stored by import and served by export', async () => {
  const boundary = 'b0undary';
  const zip = Buffer.from('PK\x03\x04 pretend');
  const form = Buffer.concat([
    Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="com.x.zip"\r\nContent-Type: application/zip\r\n\r\n`),
    zip,
    Buffer.from(`\r\n--${boundary}--\r\n`),
  ]);
  const imported = await request('POST', '/phoneModel/import', {
    headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` },
    body: form,
  });
  assert.deepEqual(JSON.parse(imported.body), { code: 0, message: 'success', data: { name: 'com.x' } });
  assert.equal(box.transfers.log.at(-1).parts[0].filename, 'com.x.zip');
  const exported = await request('POST', '/phoneModel/export', { body: JSON.stringify({ name: 'com.x' }) });
  assert.equal(exported.headers['content-type'], 'application/zip');
  assert.deepEqual(exported.body, zip);
  const refused = await request('POST', '/phoneModel/export', { body: JSON.stringify({ name: 'none' }) });
  assert.equal(refused.status, 200);
  assert.equal(JSON.parse(refused.body).code, 10012);
});
