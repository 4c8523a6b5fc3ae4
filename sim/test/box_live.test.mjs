// A live box: its container records run as sandboxed instances, so the container API and the instances are the
// same ones: identity and names, installs, start and stop, restart, reset, and files carried by backups, restores and
// copies.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Sim } from '../lib/sim.mjs';
import { freePort, jsonCaller, tcpConnect, until } from './helpers.mjs';

const sim = await Sim.start({ controlPort: 0 });
const box = await sim.createBox({ apiPort: await freePort(), slots: 24, live: true });
const base = `http://${box.ip}:${box.apiPort}`;
after(() => sim.stop());

const call = jsonCaller(base);
const events = async (method, p, body) => {
  const init = { method, headers: { 'Content-Type': 'application/json' } };
  if (body !== undefined) init.body = JSON.stringify(body);
  const text = await (await fetch(base + p, init)).text();
  return text.split('\n\n').filter((b) => b.startsWith('data: ')).map((b) => JSON.parse(b.slice(6)));
};
const list = async () => (await call('GET', '/android?running=false')).data.list;
const byName = async (name) => (await list()).find((r) => r.name === name);
const sandbox = (slot) => box.instances.get(slot);
const adbOpen = (slot) => tcpConnect(29900 + 100 * slot, box.ip).then((s) => (s.destroy(), true), () => false);
const shell = (slot, cmd) =>
  new Promise((resolve) => {
    const p = sandbox(slot).sandbox.spawnInside(['/bin/sh', '-c', cmd], { stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.on('close', () => resolve(out.trim()));
  });
const readCard = (slot, rel) => {
  try {
    return fs.readFileSync(path.join(sandbox(slot).sandbox.hostPath('/sdcard'), rel), 'utf8');
  } catch {
    return null;
  }
};

test('a running record is its slot\'s sandbox: listed once, same identity, renamed together', async () => {
  await box.android.control({ op: 'add', instances: [{ name: 'alpha', indexNum: 1 }, { name: 'idle', indexNum: 2, status: 'exited' }] });
  const rec = await byName('alpha');
  assert.deepEqual((await list()).map((r) => r.name), ['alpha', 'idle'], 'the sandbox is not listed beside its record');
  assert.equal(await shell(1, 'getprop ro.serialno'), rec.id);
  assert.equal(await adbOpen(1), true);
  assert.equal(sandbox(2), undefined, 'a stopped record has no sandbox');
  assert.equal((await call('POST', '/android/rename', { name: 'alpha', newName: 'beta' })).code, 200);
  assert.equal(sandbox(1).name, 'beta', 'the automation agent and installs find it by its new name');
});

test('a batch install reaches a running container by its name', async () => {
  const pkg = Buffer.from('SIMAPK package=com.example.live versionCode=3 versionName=0.3\n');
  const files = http.createServer((req, res) => res.writeHead(200, { 'Content-Length': pkg.length }).end(pkg));
  await new Promise((r) => files.listen(0, '127.0.0.1', r));
  try {
    const url = `http://127.0.0.1:${files.address().port}/app.apk`;
    const submit = await call('POST', '/android/batchInstallApk', { apkUrls: [url], containerNames: ['beta'], grantPermissions: true });
    let data;
    await until(async () => {
      data = (await call('GET', `/android/task-status?taskId=${submit.data.taskId}`)).data;
      return data.processed === data.total;
    });
    assert.deepEqual(data.successNames, ['beta']);
    assert.match(await shell(1, 'pm list packages'), /package:com\.example\.live/);
  } finally {
    files.close();
  }
});

test('start, stop and restart act on the sandbox; a restart boots it again', async () => {
  assert.equal((await call('POST', '/android/start', { name: 'idle' })).code, 200);
  assert.equal(await adbOpen(2), true);
  const before = sandbox(2);
  assert.equal((await call('POST', '/android/restart', { name: 'idle' })).code, 200);
  assert.equal(sandbox(2), before, 'a restart keeps the instance');
  assert.equal(sandbox(2).state, 'booting');
  await until(() => sandbox(2).state === 'device', { timeout: 10000 });
  assert.equal((await call('POST', '/android/stop', { name: 'idle' })).code, 200);
  await until(async () => !(await adbOpen(2)), { timeout: 10000 });
  assert.equal((await byName('idle')).status, 'exited');
  assert.equal(sandbox(2), undefined);
});

test('files survive a stop, go into backups and copies, and a reset wipes them', async () => {
  box.backups.control({ op: 'files', name: 'beta', files: { 'DCIM/note.txt': 'kept' } });
  assert.equal(readCard(1, 'DCIM/note.txt'), 'kept', 'a running container\'s files are its instance\'s');
  assert.equal((await call('POST', '/android/stop', { name: 'beta' })).code, 200);
  assert.equal((await call('POST', '/android/start', { name: 'beta' })).code, 200);
  assert.equal(readCard(1, 'DCIM/note.txt'), 'kept', 'a restarted container keeps its files');

  const exported = await events('POST', '/android/export', { name: 'beta', exportName: 'live-1' });
  assert.equal(exported.at(-1).stage, 'complete');
  const restored = await events('POST', '/android/importLocal', { backupName: 'live-1.tar.gz', indexNum: 5, name: 'back', start: true });
  assert.equal(restored.at(-1).stage, 'complete', JSON.stringify(restored));
  assert.equal((await byName('back')).status, 'running');
  assert.equal(readCard(5, 'DCIM/note.txt'), 'kept', 'the restored instance starts with the backup\'s files');
  assert.deepEqual(box.backups.control({ op: 'read', name: 'back' }), { 'DCIM/note.txt': 'kept' });

  const copied = await events('GET', `/android/copy?name=beta&indexNum=6&count=1`);
  const name = copied.at(-1).success[0];
  assert.equal((await call('POST', '/android/start', { name })).code, 200);
  assert.equal(readCard(6, 'DCIM/note.txt'), 'kept', 'a copy starts with the source\'s files');

  assert.equal((await call('PUT', '/android', { name: 'beta', countryCode: 'US', start: true })).code, 200);
  assert.equal(await adbOpen(1), true);
  assert.equal(readCard(1, 'DCIM/note.txt'), null, 'a reset wipes the data');
});

test('a created container streams once started in a free slot; a slot runs one container', async () => {
  const image = 'registry.sim/android:12';
  const made = await call('POST', '/android', { name: 'fresh', imageUrl: image, indexNum: 7, start: false, doboxWidth: '1080', doboxHeight: '1920' });
  assert.equal(made.code, 200);
  assert.equal(sandbox(7), undefined);
  assert.equal((await call('POST', '/android/start', { name: 'fresh' })).code, 200);
  assert.equal(sandbox(7).knobs.screen, '1080x1920', 'the instance has the container\'s screen');
  assert.equal((await call('POST', '/android', { name: 'other', imageUrl: image, indexNum: 7 })).code, 200);
  assert.equal((await call('POST', '/android/start', { name: 'other' })).code, 409);
  assert.equal((await call('DELETE', '/android?name=fresh')).code, 200);
  await until(async () => !(await adbOpen(7)), { timeout: 10000 });
  assert.equal(sandbox(7), undefined);
});
