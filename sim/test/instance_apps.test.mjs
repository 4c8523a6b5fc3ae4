// Apps on an instance through the automation agent's shell (the fake package manager and real du over seeded
// packages), the V3 fake app list with its batch limit and TTL, and the V2 simulated apps, location and async
// identity task, each family refusing the other's routes. High slots keep its ports clear of the other sim tests',
// whose boxes may share its loopback address.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { Sim } from '../lib/sim.mjs';
import { freePort } from './helpers.mjs';

const sim = await Sim.start({ controlPort: 0 });
const box = await sim.createBox({ apiPort: await freePort() });
after(() => sim.stop());

const control = (method, path, body) => sim.route(method, new URL(path, 'http://x'), body ?? {});
const agent = (op, body) =>
  fetch(`http://${box.ip}:8000/rpa/${op}`, { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } }).then((r) => r.json());

test('package manager over seeded apps: listings, du sizes, clear, disable, enable, uninstall, empty-list knob', async () => {
  const inst = await sim.createInstance(box.id, { slot: 12 });
  await control('POST', `/instances/${inst.id}/apps`, {
    apps: [
      { pkg: 'com.tencent.mm', versionCode: 2680, apkKb: 300, dataKb: 200, sdcardKb: 50 },
      { pkg: 'com.example.app', versionCode: 7, apkKb: 40, dataKb: 8 },
    ],
  });
  const sh = async (cmd) => (await agent('shell', { name: inst.name, cmd })).data;

  const listed = await sh('pm list packages -3 --show-versioncode -f');
  assert.equal(listed.exitCode, 0);
  const lines = listed.output.trim().split('\n');
  assert.equal(lines.length, 2, 'the system input method is not third-party');
  assert.match(lines[1], /^package:\/data\/app\/~~[^/]+\/com\.tencent\.mm-[^/]+\/base\.apk=com\.tencent\.mm versionCode:2680$/);

  const du = (await sh('du -sk /data/data/* /sdcard/Android/data/* /sdcard/Android/media/* 2>/dev/null')).output;
  const kb = (path) => Number((du.split('\n').find((l) => l.endsWith(path)) || '0').split(/\s+/)[0]);
  assert.ok(kb('/data/data/com.tencent.mm') >= 200);
  assert.ok(kb('/sdcard/Android/data/com.tencent.mm') >= 50);
  assert.match((await sh('du -sk /data/app/*/*/base.apk 2>/dev/null')).output, /^3\d\d\t\/data\/app\/~~.*com\.tencent\.mm-.*\/base\.apk$/m);

  assert.deepEqual(await sh('pm clear --user 0 com.tencent.mm'), { output: 'Success\n', exitCode: 0 });
  assert.equal((await sh('ls -A /data/data/com.tencent.mm')).output, '');
  assert.deepEqual(await sh('pm disable-user --user 0 com.example.app'), { output: 'Package com.example.app new state: disabled-user\n', exitCode: 0 });
  assert.equal((await sh('pm list packages -d')).output, 'package:com.example.app\n');
  assert.equal((await sh('pm list packages com.example.app')).output, 'package:com.example.app\n');
  assert.deepEqual(await sh('pm enable com.example.app'), { output: 'Package com.example.app new state: enabled\n', exitCode: 0 });
  assert.equal((await sh('pm list packages -d')).output, '');
  assert.deepEqual(await sh('pm disable-user --user 0 com.none'), { output: '', exitCode: 255 });
  assert.equal((await sh('pm clear --user 0 com.none')).output, 'Failed\n');

  assert.deepEqual(await sh('pm uninstall --user 0 com.example.app'), { output: 'Success\n', exitCode: 0 });
  assert.equal((await sh('ls -d /data/app/*/*/base.apk /data/data/com.example.app 2>/dev/null')).output.split('\n').filter(Boolean).length, 1);

  await control('POST', `/instances/${inst.id}/knobs`, { pmListEmpty: true });
  assert.equal((await sh('pm list packages -3 --show-versioncode -f')).output, '');
  assert.match((await sh('ls -d /data/app/*/*/base.apk 2>/dev/null')).output, /com\.tencent\.mm-.*\/base\.apk\n$/);
  assert.deepEqual(await sh('echo x > /data/w.txt'), { output: '', exitCode: 2 }, 'the rest of /data stays read-only');
});

const form = (fields) => ({ method: 'POST', body: new URLSearchParams(fields).toString(), headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
const apps = (n, prefix) => JSON.stringify(Array.from({ length: n }, (_, i) => ({ pkg: `${prefix}.a${i}`, label: `A${i}`, versionCode: i + 1, versionName: `1.${i}` })));

test('V3 fake app list: batches of at most 50, clear, shown after the TTL; V2 routes refused', async () => {
  const inst = await sim.createInstance(box.id, { slot: 11 });
  const api = (path, init) => fetch(`http://${box.ip}:${inst.base + 1}${path}`, init).then(async (r) => ({ status: r.status, ...(await r.json()) }));
  await control('POST', `/instances/${inst.id}/routes`, { path: '/modifydev', fakeAppTtlMs: 400 });
  assert.equal((await api('/modifydev', form({ cmd: '24', fakeapps: apps(51, 'com.x') }))).code, 400);
  assert.equal((await api('/modifydev', form({ cmd: '24', fakeapps: apps(50, 'com.x'), clear: '1' }))).code, 200);
  assert.equal((await api('/modifydev', form({ cmd: '24', fakeapps: apps(50, 'com.y') }))).code, 200);
  assert.equal((await api('/modifydev', form({ cmd: '24', systemapps: apps(10, 'com.s') }))).code, 200);
  assert.equal((await api('/modifydev?cmd=24')).msg, '[]', 'not shown before the TTL');
  await new Promise((r) => setTimeout(r, 500));
  const list = JSON.parse((await api('/modifydev?cmd=24')).msg);
  assert.equal(list.length, 110);
  assert.deepEqual(list[0], { action: 'append', appLabel: 'A0', packageName: 'com.x.a0', VersionCode: 1, VersionName: '1.0', flags: 0 });
  assert.equal(list.filter((e) => e.flags === 1).length, 10);
  assert.equal((await api('/modifydev?cmd=12&lat=1&lng=2')).status, 404);
  assert.equal((await api('/modifydev?cmd=2&isasync=true')).status, 404);
});

test('V2 record: simulated apps, location, async identity task polled until 200; the V3 list refused', async () => {
  const [rec] = await box.android.control({ op: 'add', instances: [{ name: 'v2a', indexNum: 10, api: true, androidType: 'V2' }] });
  const port = Number(rec.portBindings['9082/tcp'][0].HostPort);
  const api = (path, init) => fetch(`http://${box.ip}:${port}${path}`, init).then(async (r) => ({ status: r.status, ...(await r.json()) }));
  for (let i = 0; i < 50 && (await api('/modifydev?cmd=24&data=[]').catch(() => null)) === null; i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal((await api(`/modifydev?cmd=24&data=${encodeURIComponent(apps(2, 'com.v'))}`)).code, 200);
  assert.equal((await api('/modifydev?cmd=24&data=oops')).code, 400);
  assert.equal((await api('/modifydev?cmd=12&lat=31.2304&lng=121.4737')).code, 200);
  assert.equal((await api('/modifydev?cmd=12&lat=91&lng=0')).code, 201);
  box.android.control({ op: 'apiRoute', name: 'v2a', path: '/modifydev', randomPending: 2 });
  const started = await api('/modifydev?cmd=2&modifymac=true&isasync=true');
  assert.equal(started.code, 200);
  const polls = [];
  for (let i = 0; i < 4; i++) polls.push((await api(`/modifydev?cmd=2&query=${started.msg}`)).code);
  assert.deepEqual(polls, [202, 202, 200, 200]);
  assert.equal((await api('/modifydev?cmd=24')).status, 200, 'a V2 read without data is a malformed write');
  assert.equal((await api('/modifydev', form({ cmd: '24', fakeapps: '[]' }))).status, 404);
  const state = await control('GET', `/boxes/${box.id}/instance-apps?name=v2a`);
  assert.deepEqual(state.location, { lat: 31.2304, lng: 121.4737 });
  assert.equal(state.simApps.length, 2);
  assert.equal(state.identity, 1);
});
