// Instance lifecycle on the stateful box: create and reset, host ports held by running containers, local
// images and pulls, copies, image switches one by one and by task, models and countries, upgrade cuts.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { Sim } from '../lib/sim.mjs';
import { freePort, sleep, until, jsonCaller } from './helpers.mjs';

const sim = await Sim.start({ controlPort: 0 });
const box = await sim.createBox({ apiPort: await freePort(), model: 'q1-sim' });
const base = `http://${box.ip}:${box.apiPort}`;
after(() => sim.stop());

const call = jsonCaller(base);
// Reads an event stream to its end: [{event, data}] per block.
const frames = async (method, path, body) => {
  const init = { method };
  if (body !== undefined) Object.assign(init, { body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
  const text = await (await fetch(base + path, init)).text();
  return text
    .split('\n\n')
    .filter((b) => b.trim())
    .map((b) => {
      const event = /^event: (.*)$/m.exec(b)?.[1] ?? 'message';
      const data = /^data: (.*)$/m.exec(b)?.[1];
      return { event, data: data && data.startsWith('{') ? JSON.parse(data) : data };
    });
};
const byName = async (name) => (await call('GET', '/android?running=false')).data.list.find((r) => r.name === name);
const probe = (port) =>
  fetch(`http://${box.ip}:${port}/`, { signal: AbortSignal.timeout(900) }).then(
    (r) => r.status,
    () => null,
  );
const mappings = (slot) =>
  [5555, 9082, 9083, 10000].map((c, i) => ({ containerPort: c, hostPort: 29900 + 100 * slot + i, protocol: 'tcp' }));

test('create: "created", new ids, the box texts for an unknown image and a taken name, the residue fault', async () => {
  const image = 'registry.sim/android:12';
  const a = await call('POST', '/android', { name: 'n1', imageUrl: image, indexNum: 4, start: false, dns: '8.8.8.8', portMappings: mappings(4) });
  assert.equal(a.code, 200);
  assert.match(a.data.id, /^[0-9a-f]{64}$/);
  const rec = await byName('n1');
  assert.deepEqual([rec.status, rec.androidType, rec.indexNum, rec.dns, rec.portBindings['9082/tcp'][0].HostPort], ['created', 'V3', 4, '8.8.8.8', '30301']);
  assert.equal((await call('POST', '/androidV2', { name: 'n2', imageUrl: image, indexNum: 4 })).code, 200);
  assert.equal((await byName('n2')).androidType, 'V2');
  assert.match((await call('POST', '/android', { name: 'n3', imageUrl: 'nope:1', indexNum: 4 })).message, /No such image: nope:1/);
  assert.match((await call('POST', '/android', { name: 'n1', imageUrl: image, indexNum: 5 })).message, /Conflict\. The container name "\/n1" is already in use/);
  box.android.control({ op: 'fault', fault: { op: 'create', kind: 'port' } });
  const failed = await call('POST', '/android', { name: 'r6', imageUrl: image, indexNum: 6, portMappings: mappings(6) });
  assert.match(failed.message, /Bind for 0\.0\.0\.0:30500 failed: port is already allocated/);
  assert.equal((await byName('r6')).status, 'created');
  assert.equal((await call('POST', '/android', { name: 'r7', imageUrl: image, indexNum: 7 })).code, 200, 'the fault fails one create');
  const created = box.requests.filter((r) => r.path === '/android' && r.method === 'POST').at(-1);
  assert.equal(created.body.name, 'r7');
});

test('host ports: a running container holds its slot ports; a foreign holder refuses the start; slow stops; running-only lists', async () => {
  await box.android.control({ op: 'add', instances: [{ name: 'holder', indexNum: 5, portsOfSlot: 3 }, { name: 's3', indexNum: 3, status: 'exited' }] });
  assert.equal(await probe(30301), null, 'nothing runs in slot 4');
  assert.equal(await probe(30201), 200, "slot 3's API port answers through the slot-5 holder");
  const refused = await call('POST', '/android/start', { name: 's3' });
  assert.match(refused.message, /Bind for 0\.0\.0\.0:30200 failed: port is already allocated/);
  box.android.control({ op: 'knobs', stopMs: 400 });
  await call('POST', '/android/stop', { name: 'holder' });
  assert.equal((await byName('holder')).status, 'running');
  await until(async () => (await byName('holder')).status === 'exited');
  assert.equal((await call('POST', '/android/start', { name: 's3' })).code, 200);
  assert.equal(await probe(30201), 200);
  box.android.control({ op: 'knobs', stopMs: 0, listRunningOnly: true });
  const plain = (await call('GET', '/android')).data.list.map((r) => r.status);
  assert.ok(plain.length && plain.every((s) => s === 'running'));
  assert.ok((await call('GET', '/android?running=false')).data.list.some((r) => r.status !== 'running'));
  box.android.control({ op: 'knobs', listRunningOnly: false });
  await call('DELETE', '/android?name=s3');
  assert.equal(await probe(30201), null, 'a removed container frees its port');
});

test('records whose names share a long prefix keep their own ids and ports: a stop frees the slot for its standby', async () => {
  const [a, b] = await box.android.control({
    op: 'add',
    instances: [{ name: 'twin_prefix_on', indexNum: 10 }, { name: 'twin_prefix_other', indexNum: 11 }, { name: 'twin_prefix_standby', indexNum: 10, status: 'exited' }],
  });
  assert.notEqual(a.id, b.id);
  await call('POST', '/android/stop', { name: 'twin_prefix_on' });
  assert.equal((await call('POST', '/android/start', { name: 'twin_prefix_standby' })).code, 200);
  assert.equal(await probe(31001), 200, 'the other slot still answers');
  for (const name of ['twin_prefix_on', 'twin_prefix_other', 'twin_prefix_standby']) await call('DELETE', `/android?name=${name}`);
  assert.equal(await probe(30901), null);
});

test('reset wipes and restarts; V3 takes the country; models, local models and countries', async () => {
  await box.android.control({ op: 'add', instances: [{ name: 'rv3', indexNum: 8, status: 'exited' }] });
  assert.equal((await call('PUT', '/android', { name: 'rv3', countryCode: 'US', start: true })).code, 200);
  const rec = await byName('rv3');
  assert.deepEqual([rec.status, rec.countryCode, rec.wipes], ['running', 'US', 1]);
  assert.equal((await call('PUT', '/androidV2', { name: 'rv3', start: false })).code, 200);
  assert.equal((await byName('rv3')).status, 'exited');
  assert.equal((await call('PUT', '/android', { name: 'ghost', start: true })).code, 404);
  assert.equal((await call('GET', '/android/phoneModel')).data.list[0].android_version, '13');
  assert.deepEqual((await call('GET', '/phoneModel')).data.list, [{ name: 'local-pixel' }]);
  assert.deepEqual((await call('GET', '/android/countryCode')).data.list[0], { countryName: '中国', countryCode: 'CN' });
  assert.deepEqual(box.requests.filter((r) => r.method === 'PUT').map((r) => [r.path, r.body]), [
    ['/android', { name: 'rv3', countryCode: 'US', start: true }],
    ['/androidV2', { name: 'rv3', start: false }],
    ['/android', { name: 'ghost', start: true }],
  ]);
});

test('images and pulls: per-layer frames then local; an error event and a stall as faults', async () => {
  const url = 'registry.sim/android:13';
  assert.ok(!(await call('GET', '/android/image')).data.list.some((i) => i.imageUrl === url));
  const got = await frames('POST', '/android/pullImage', { imageUrl: url });
  const downloads = got.filter((f) => f.data?.status === 'Downloading');
  assert.deepEqual(downloads.at(-1).data.progressDetail, { current: 1000000, total: 1000000 });
  assert.ok(got.some((f) => f.data?.status === 'Extracting'));
  assert.ok((await call('GET', '/android/image')).data.list.some((i) => i.imageUrl === url));
  box.android.control({ op: 'fault', fault: { op: 'pullImage', event: 'error', message: 'manifest unknown' } });
  const failed = await frames('POST', '/android/pullImage', { imageUrl: 'registry.sim/x:1' });
  assert.deepEqual(failed.at(-1), { event: 'error', data: { msg: 'manifest unknown', message: 'manifest unknown' } });
  box.android.control({ op: 'fault' });
  box.android.control({ op: 'fault', fault: { op: 'pullImage', stall: true } });
  const ctl = new AbortController();
  const res = await fetch(base + '/android/pullImage', { method: 'POST', body: JSON.stringify({ imageUrl: 'registry.sim/y:1' }), signal: ctl.signal });
  const reader = res.body.getReader();
  assert.match(new TextDecoder().decode((await reader.read()).value), /Pulling from/);
  const next = await Promise.race([reader.read().then(() => 'more'), sleep(300).then(() => 'stalled')]);
  assert.equal(next, 'stalled');
  ctl.abort();
  box.android.control({ op: 'fault' });
});

test('copy: copying, success with the new id, done; real instances in the target slot', async () => {
  await box.android.control({ op: 'add', instances: [{ name: 'src', indexNum: 1, status: 'exited' }] });
  const got = await frames('GET', '/android/copy?name=src&indexNum=2&count=2');
  assert.deepEqual(got.map((f) => f.data.status), ['copying', 'success', 'copying', 'success', 'done']);
  assert.deepEqual(got.at(-1).data.success, ['src_copy_1', 'src_copy_2']);
  const copy = await byName('src_copy_2');
  assert.deepEqual([copy.id, copy.indexNum, copy.status, copy.portBindings['5555/tcp'][0].HostPort], [got[3].data.message, 2, 'created', '30100']);
  const missing = await frames('GET', '/androidV2/copy?name=none&indexNum=2&count=1');
  assert.equal(missing.at(-1).event, 'error');
  box.android.control({ op: 'fault', fault: { op: 'copy', event: 'error', message: 'disk full' } });
  assert.deepEqual((await frames('GET', '/android/copy?name=src&indexNum=3&count=1')).map((f) => f.event), ['message', 'error']);
  box.android.control({ op: 'fault' });
});

test('switchImage keeps the name and takes the payload settings under a new id; change-image by task', async () => {
  await box.android.control({ op: 'add', instances: [{ name: 'sw', indexNum: 9, status: 'exited' }, { name: 'b1', indexNum: 10, status: 'exited' }, { name: 'b2', indexNum: 11, status: 'exited' }] });
  const old = await byName('sw');
  const r = await call('POST', '/android/switchImage', { name: 'sw', imageUrl: 'registry.sim/android:13', start: false, dns: '1.1.1.1' });
  assert.equal(r.code, 200);
  const now = await byName('sw');
  assert.notEqual(now.id, old.id);
  assert.deepEqual([now.image, now.dns, now.indexNum, now.status], ['registry.sim/android:13', '1.1.1.1', 9, 'created']);

  const task = await call('POST', '/android/change-image', { containerNames: ['b1', 'zz', 'b2'], image: 'registry.sim/android:13', os_version: '13' });
  const seen = [];
  for (let i = 0; i < 3; i++) seen.push((await call('GET', `/android/task-status?taskId=${task.data.taskId}`)).data);
  assert.deepEqual(seen.at(-1), { total: 3, processed: 3, status: 'success', successNames: ['b1', 'b2'], failedMap: { zz: 'container zz not found' } });
  await until(async () => (await byName('b2')).image === 'registry.sim/android:13');

  box.android.control({
    op: 'knobs',
    changeImageScript: [{ fail: { code: 500, message: 'busy' } }, { total: 2, processed: 1, status: 'running', successNames: [], failedMap: { b1: 'boot timeout' } }, { total: 2, processed: 2, status: 'FINISHED', successNames: ['b2'], failedMap: { b1: 'boot timeout' } }],
  });
  const t2 = (await call('POST', '/android/change-image', { containerNames: ['b1', 'b2'], image: 'registry.sim/android:12' })).data.taskId;
  const reads = [];
  for (let i = 0; i < 4; i++) reads.push(await call('GET', `/android/task-status?taskId=${t2}`));
  assert.deepEqual(reads.map((x) => x.code), [500, 200, 200, 200]);
  assert.equal(reads[3].data.status, 'FINISHED');
  box.android.control({ op: 'knobs', changeImageScript: null });
  assert.equal((await call('GET', '/android/task-status?taskId=unknown')).code, 1, 'other ids stay the install jobs');
});

test('an upgrade cut leaves the API down for a while, the version raised when asked', async () => {
  box.android.control({ op: 'knobs', upgradeFault: 'cut', cutDownMs: 400, cutRaises: true, currentVersion: 100, latestVersion: 102 });
  await fetch(base + '/server/upgrade').then((r) => r.text()).catch(() => 'cut');
  await until(async () => (await fetch(base + '/info').then(() => 'up', () => 'down')) === 'down', { timeout: 2000, every: 20 });
  const info = await until(() => fetch(base + '/info').then((r) => r.json(), () => null), { timeout: 3000 });
  assert.equal(info.data.currentVersion, 102);
  box.android.control({ op: 'knobs', upgradeFault: null, cutDownMs: 0, cutRaises: false });
});
