// Identity writes on a record instance's API: cmd=15 as urlencoded and multipart forms, cmd=9 raw text, the
// refusal of a non-object identity, route faults, V2/V3 types and a stopped instance's closed port.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { Sim } from '../lib/sim.mjs';
import { freePort } from './helpers.mjs';

const sim = await Sim.start({ controlPort: 0 });
const box = await sim.createBox({ apiPort: await freePort(), model: 'p1-sim' });
after(() => sim.stop());

// Slots far above the usual ones: record ports are fixed per slot, and other simulators may hold the low ones.
const added = await box.android.control({
  op: 'add',
  instances: [
    { name: 'v2a', indexNum: 61, androidType: 'V2', api: true },
    { name: 'v2off', indexNum: 62, androidType: 'V2', status: 'exited', api: true },
    { name: 'v3', indexNum: 63, api: true },
  ],
});
const portOf = (name) => added.find((r) => r.name === name).portBindings['9082/tcp'][0].HostPort;
const api = (name) => `http://${box.ip}:${portOf(name)}`;
const last = () => box.android.control({ op: 'profileWrite', name: 'v2a' });
const logged = () => box.android.control({ op: 'apiLogs', name: 'v2a' }).at(-1);

test('types and a stopped instance', async () => {
  assert.deepEqual(added.map((r) => [r.name, r.androidType, r.status]), [['v2a', 'V2', 'running'], ['v2off', 'V2', 'exited'], ['v3', 'V3', 'running']]);
  await assert.rejects(fetch(`${api('v2off')}/modifydev`, { method: 'POST' }));
});

test('cmd=15 urlencoded and multipart, decoded in the log and kept as the last write', async () => {
  const custom = '{\n  "imei": "35",\n  "seriesNum": "S"\n}';
  const form = new URLSearchParams({ cmd: '15', custom, dev_data: '{"env":[1.50]}' });
  const r = await (await fetch(`${api('v2a')}/modifydev`, { method: 'POST', body: form })).json();
  assert.equal(r.code, 200);
  assert.deepEqual(await last(), { ...(await last()), kind: 'identity', custom: { imei: '35', seriesNum: 'S' }, customText: custom, devDataText: '{"env":[1.50]}' });
  assert.deepEqual([logged().cmd, logged().custom, logged().dev_data], ['15', custom, '{"env":[1.50]}']);
  const multi = new FormData();
  multi.append('cmd', '15');
  multi.append('custom', '{"androidId":"a"}');
  await fetch(`${api('v2a')}/modifydev`, { method: 'POST', body: multi });
  assert.equal((await last()).customText, '{"androidId":"a"}');
  assert.equal((await last()).devData, undefined);
});

test('a custom that is no JSON object is refused and not kept; raw text as cmd=9; route faults write nothing', async () => {
  for (const custom of ['[1]', 'not json', '']) {
    const r = await (await fetch(`${api('v2a')}/modifydev`, { method: 'POST', body: new URLSearchParams({ cmd: '15', custom }) })).json();
    assert.notEqual(r.code, 200);
  }
  assert.equal((await last()).customText, '{"androidId":"a"}');
  const raw = 'ro.a=1\n中文 & more';
  const r = await (await fetch(`${api('v2a')}/modifydev?cmd=9&data=${encodeURIComponent(raw)}`)).json();
  assert.equal(r.code, 200);
  assert.equal((await last()).kind, 'raw');
  assert.equal((await last()).text, raw);
  assert.equal(logged().data, raw);
  box.android.control({ op: 'apiRoute', name: 'v2a', path: '/modifydev', badEnvelope: true });
  const f = await (await fetch(`${api('v2a')}/modifydev`, { method: 'POST', body: new URLSearchParams({ cmd: '15', custom: '{"imei":"9"}' }) })).json();
  assert.deepEqual(f, { code: 500, msg: 'failed' });
  assert.equal((await last()).kind, 'raw');
  box.android.control({ op: 'apiRoute', name: 'v2a', path: '/modifydev' });
});

test('bodies of any size are read whole: one piece, many pieces, and many instances written at once', async () => {
  // A device data text far above one socket read, with multibyte text across the piece borders.
  const big = JSON.stringify({ env: Array.from({ length: 20000 }, (_, i) => ({ name: `ro.k${i}`, value: `值-${i}` })) });
  for (const devData of ['{}', big]) {
    const form = new URLSearchParams({ cmd: '15', custom: '{"imei":"1"}', dev_data: devData });
    assert.equal((await (await fetch(`${api('v2a')}/modifydev`, { method: 'POST', body: form })).json()).code, 200);
    assert.equal((await last()).devDataText, devData);
    assert.equal(logged().bytes, Buffer.byteLength(form.toString()));
  }
  const replies = await Promise.all(
    Array.from({ length: 50 }, (_, i) => fetch(`${api('v2a')}/modifydev`, { method: 'POST', body: new URLSearchParams({ cmd: '15', custom: `{"imei":"${i}"}` }) }).then((r) => r.json())),
  );
  assert.deepEqual(new Set(replies.map((r) => r.code)), new Set([200]));
});
