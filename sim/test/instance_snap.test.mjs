// Screenshots from the instance API of record-only instances: JPEG frames in turn per screen size, route faults,
// the listener closed while the instance is stopped, and the request log.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { Sim } from '../lib/sim.mjs';
import { freePort } from './helpers.mjs';

const sim = await Sim.start({ controlPort: 0 });
const box = await sim.createBox({ apiPort: await freePort(), agent: false });
after(() => sim.stop());

const boxCall = (path, body) =>
  fetch(`http://${box.ip}:${box.apiPort}${path}`, { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } }).then((r) => r.json());
const snap = (port, level = 2) => fetch(`http://${box.ip}:${port}/task=snap&level=${level}`);

test('record-only instances: listed, pictures in turn, faults, closed while stopped', async () => {
  const [a, b] = await box.android.control({
    op: 'add',
    instances: [
      { name: 'rec_a', indexNum: 1, api: true },
      { name: 'rec_b', indexNum: 2, api: true, doboxWidth: '1080', doboxHeight: '2400' },
      { name: 'rec_c', indexNum: 3 },
    ],
  });
  assert.equal(a.api, undefined);
  const portA = Number(a.portBindings['9082/tcp'][0].HostPort);
  const portB = Number(b.portBindings['9082/tcp'][0].HostPort);

  const seen = [];
  const hashes = [];
  for (let i = 0; i < 4; i++) {
    const r = await snap(portA, i + 1);
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'image/jpeg');
    const bytes = Buffer.from(await r.arrayBuffer());
    assert.deepEqual([...bytes.subarray(0, 2)], [0xff, 0xd8]);
    seen.push(bytes.toString('base64'));
    hashes.push(crypto.createHash('sha256').update(bytes).digest('hex'));
  }
  assert.notEqual(seen[0], seen[1]);
  assert.equal(seen[0], seen[3], 'three frames in turn');
  const big = Buffer.from(await (await snap(portB)).arrayBuffer());
  assert.notEqual(big.toString('base64'), seen[0]);

  box.android.control({ op: 'apiRoute', name: 'rec_a', path: '/task=snap', status: 500 });
  assert.equal((await snap(portA)).status, 500);
  box.android.control({ op: 'apiRoute', name: 'rec_a', path: '/task=snap' });
  assert.equal((await snap(portA)).status, 200);
  const log = box.android.control({ op: 'apiLogs', name: 'rec_a' }).filter((e) => e.kind === 'api');
  assert.deepEqual(log.map((e) => [e.path, e.status]).slice(-3), [['/task=snap&level=4', 200], ['/task=snap&level=2', 500], ['/task=snap&level=2', 200]]);
  assert.equal(log[0].level, '1');
  assert.deepEqual(log.slice(0, 4).map((e) => e.sha256), hashes, 'each picture logged with the hash of the bytes served');

  assert.equal((await boxCall('/android/stop', { name: 'rec_a' })).code, 200);
  await assert.rejects(snap(portA));
  assert.equal((await boxCall('/android/start', { name: 'rec_a' })).code, 200);
  assert.equal((await snap(portA)).status, 200);
  assert.throws(() => box.android.control({ op: 'apiLogs', name: 'rec_c' }), /no instance API/);
});
