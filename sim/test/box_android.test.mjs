// The stateful box: record-only instances and their operations, versions, reboot, upgrade stream and upload,
// the full device record, faults, and the request log with bodies and multipart parts.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { Sim } from '../lib/sim.mjs';
import { freePort, jsonCaller } from './helpers.mjs';

const sim = await Sim.start({ controlPort: 0 });
const box = await sim.createBox({ apiPort: await freePort(), model: 'p1-sim' });
const base = `http://${box.ip}:${box.apiPort}`;
after(() => sim.stop());

const call = jsonCaller(base);

test('instances: several per slot, start refused while the slot runs another, stop, rename, remove', async () => {
  box.android.control({ op: 'add', instances: [{ name: 'a', indexNum: 1 }, { name: 'b', indexNum: 1, status: 'exited' }, { name: 'c', indexNum: 2 }] });
  const list = (await call('GET', '/android?running=false')).data.list;
  assert.deepEqual(list.map((r) => [r.name, r.indexNum, r.status]), [['a', 1, 'running'], ['b', 1, 'exited'], ['c', 2, 'running']]);
  assert.equal(list[0].portBindings['10001/udp'][0].HostPort, '30004');
  assert.equal((await call('POST', '/android/start', { name: 'b' })).code, 409);
  assert.equal((await call('POST', '/android/stop', { name: 'a' })).code, 200);
  assert.equal((await call('POST', '/android/start', { name: 'b' })).code, 200);
  assert.equal((await call('POST', '/android/rename', { name: 'c', newName: 'c2' })).code, 200);
  assert.equal((await call('DELETE', '/android?name=a')).code, 200);
  const after_ = (await call('GET', '/android')).data.list;
  assert.deepEqual(after_.map((r) => [r.name, r.status]), [['b', 'running'], ['c2', 'running']]);
  assert.deepEqual((await call('GET', '/android?name=c2')).data.list.map((r) => r.name), ['c2']);
});

test('faults per operation; the log keeps bodies and multipart parts', async () => {
  box.android.control({ op: 'fault', fault: { op: 'stop', name: 'b', code: 500, message: 'busy', delayMs: 50 } });
  assert.deepEqual([(await call('POST', '/android/stop', { name: 'b' })).message], ['busy']);
  box.android.control({ op: 'fault' });
  box.android.control({ op: 'knobs', neverApply: true });
  const form = new FormData();
  form.append('file', new Blob(['12345']), 'up.bin');
  await call('POST', '/server/upgrade/upload', form);
  const files = new FormData();
  files.append('files', new Blob(['ab']), 'a.txt');
  files.append('containerNames', 'x,y');
  await call('POST', '/android/batchUploadFile', files);
  const last = (path) => box.requests.filter((r) => r.path === path).at(-1);
  assert.deepEqual(last('/android/stop').body, { name: 'b' });
  assert.deepEqual(last('/server/upgrade/upload').parts, [{ name: 'file', filename: 'up.bin', size: 5 }]);
  assert.deepEqual(last('/android/batchUploadFile').parts, [
    { name: 'files', filename: 'a.txt', size: 2 },
    { name: 'containerNames', filename: null, size: 3 },
  ]);
});

test('versions, upgrade stream, upload and the device record', async () => {
  box.android.control({ op: 'knobs', currentVersion: 5, latestVersion: 7, applyMs: 20, neverApply: false });
  const res = await fetch(base + '/server/upgrade');
  const text = await res.text();
  assert.match(text, /data: \{"progress":10[\s\S]*data: \[done\]/);
  assert.equal((await call('GET', '/info')).data.currentVersion, 7);
  box.android.control({ op: 'knobs', upgradeSteps: 4, upgradeStepMs: 5, latestVersion: 8 });
  const steps = await (await fetch(base + '/server/upgrade')).text();
  assert.deepEqual([...steps.matchAll(/"progress":(\d+)/g)].map((m) => Number(m[1])), [25, 49, 74, 98]);
  const frames = box.requests.filter((r) => r.path === '/server/upgrade').at(-1).frames;
  assert.deepEqual(frames.map((f) => f.message), ['升级中 25%', '升级中 49%', '升级中 74%', '升级中 98%']);
  assert.ok(frames.every((f, i) => i === 0 || f.at >= frames[i - 1].at));
  box.android.control({ op: 'knobs', upgradeSteps: 0, upgradeStepMs: 30, currentVersion: 7, latestVersion: 7 });
  const form = new FormData();
  form.append('file', new Blob(['x']), 'p.bin');
  await call('POST', '/server/upgrade/upload', form);
  await new Promise((r) => setTimeout(r, 100));
  assert.equal((await call('GET', '/info')).data.currentVersion, 8);
  const info = (await call('GET', '/info/device')).data;
  assert.equal(info.deviceId, info.device_id);
  assert.match(info.sysuptime, /^\d+s$/);
  for (const k of ['mmctemp', 'mmcmodel', 'mmcread', 'mmcwrite', 'speed', 'rk182x', 'houmoM50']) assert.ok(k in info, k);
  box.android.control({ op: 'knobs', deviceInfo: { model: 'rk3588', rk182x: 'y' }, deviceInfoDelayMs: 300 });
  const started = Date.now();
  const slow = (await call('GET', '/info/device')).data;
  assert.ok(Date.now() - started >= 290);
  assert.deepEqual([slow.model, slow.rk182x, slow.deviceId], ['rk3588', 'y', info.deviceId]);
  box.android.control({ op: 'knobs', deviceInfo: {}, deviceInfoDelayMs: 0 });
});

test('reboot: 405 knob, down for rebootMs, then back; reset and down', async () => {
  box.android.control({ op: 'knobs', reboot405: true, rebootMs: 300 });
  assert.equal((await call('POST', '/server/device/reboot')).status, 405);
  assert.equal((await call('GET', '/server/device/reboot')).code, 200);
  await new Promise((r) => setTimeout(r, 120));
  await assert.rejects(fetch(base + '/'));
  await new Promise((r) => setTimeout(r, 400));
  assert.equal((await call('GET', '/')).code, 200);
  box.android.control({ op: 'reset', on: true });
  await assert.rejects(fetch(base + '/android'));
  assert.equal(box.requests.at(-1).status, 'reset');
  box.android.control({ op: 'reset', on: false });
  await box.android.control({ op: 'down' });
  await assert.rejects(fetch(base + '/android'));
  await box.android.control({ op: 'up' });
  assert.equal((await call('GET', '/android')).code, 200);
});
