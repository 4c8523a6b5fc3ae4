// The box API's faults: a body of N bytes, a hung answer, a reset, and request headers in the log.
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

function get(path, { headers = {}, timeout = 2000 } = {}) {
  return new Promise((resolve) => {
    const req = http.get({ host: box.ip, port: box.apiPort, path, headers, timeout }, (res) => {
      let bytes = 0;
      res.on('data', (d) => { bytes += d.length; });
      res.on('end', () => resolve({ status: res.statusCode, bytes }));
      res.on('error', (e) => resolve({ error: e.code || e.message }));
    });
    req.on('timeout', () => { req.destroy(); resolve({ error: 'timeout' }); });
    req.on('error', (e) => resolve({ error: e.code || e.message }));
  });
}

test('bodyBytes answers exactly that many bytes', async () => {
  box.setRoute('/info/device', { bodyBytes: 200000 });
  assert.deepEqual(await get('/info/device'), { status: 200, bytes: 200000 });
  box.setRoute('/info/device', { bodyBytes: 0 });
  assert.deepEqual(await get('/info/device'), { status: 200, bytes: 0 });
});

test('an endless body stops when the client goes away', async () => {
  box.setRoute('/info/device', { bodyBytes: 1e12 });
  const got = await new Promise((resolve) => {
    const req = http.get({ host: box.ip, port: box.apiPort, path: '/info/device' }, (res) => {
      let bytes = 0;
      res.on('data', (d) => {
        bytes += d.length;
        if (bytes >= 1 << 20) { req.destroy(); resolve(bytes); }
      });
    });
    req.on('error', () => {});
  });
  assert.ok(got >= 1 << 20);
});

test('hang never answers; reset drops the connection', async () => {
  box.setRoute('/info/device', {});
  box.setRoute('/info/device', { hang: true });
  assert.deepEqual(await get('/info/device', { timeout: 300 }), { error: 'timeout' });
  box.setRoute('/info/device', {});
  box.setRoute('/info/device', { reset: true });
  assert.equal((await get('/info/device')).error, 'ECONNRESET');
  box.setRoute('/info/device', {});
  assert.equal((await get('/info/device')).status, 200);
});

test('the request log keeps the headers', async () => {
  await get('/info/device?x=1', { headers: { 'User-Agent': 'probe-test' } });
  const last = box.requests.at(-1);
  assert.equal(last.path, '/info/device');
  assert.equal(last.query, '?x=1');
  assert.equal(last.headers['user-agent'], 'probe-test');
});

test('a tarpit holds connections on a range of addresses and reports the peak', async () => {
  const port = await freePort();
  const api = async (method, path, body) => {
    const r = await fetch(sim.controlUrl + path, { method, body: body && JSON.stringify(body) });
    return { status: r.status, body: await r.json() };
  };
  const made = await api('POST', '/tarpits', { from: '127.0.0.2', to: '127.0.0.11', port });
  assert.equal(made.status, 200);
  assert.equal(made.body.bound + made.body.skipped.length, 10);
  const hosts = Array.from({ length: 10 }, (_, i) => `127.0.0.${i + 2}`).filter((h) => !made.body.skipped.includes(h));
  const socks = await Promise.all(hosts.map((host) => new Promise((resolve) => {
    const s = net.connect({ host, port }, () => { s.write('GET / HTTP/1.1\r\n\r\n'); resolve(s); });
  })));
  const until = Date.now() + 2000;
  let seen;
  while ((seen = (await api('GET', `/tarpits/${made.body.id}`)).body).open < hosts.length && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.equal(seen.peak, hosts.length);
  for (const s of socks) s.destroy();
  assert.equal((await api('DELETE', `/tarpits/${made.body.id}`)).status, 200);
  assert.equal((await api('POST', '/tarpits', { from: '10.0.0.1', to: '10.0.0.2', port })).status, 400);
});

test('a picked address is passed over while another process holds one of its box or instance ports', async () => {
  const { PORT_BASE, PORT_STEP, OFFSET } = await import('../lib/instance.mjs');
  // Find the address the simulator would pick next, then sit on its slot-2 instance API port without a claim.
  const probe = await sim.createBox({ apiPort: await freePort(), slots: 2 });
  const ip = probe.ip;
  await sim.removeBox(probe.id);
  const squatter = net.createServer();
  await new Promise((r) => squatter.listen({ host: ip, port: PORT_BASE + PORT_STEP * 2 + OFFSET.api }, r));
  try {
    const next = await sim.createBox({ apiPort: await freePort(), slots: 2 });
    assert.notEqual(next.ip, ip);
    await sim.removeBox(next.id);
  } finally {
    await new Promise((r) => squatter.close(r));
  }
});
