// The box's batch installs: packages fetched from loopback URLs and installed into the named instances, the
// job's status (real progress or scripted), and submission faults.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import crypto from 'node:crypto';
import { Sim } from '../lib/sim.mjs';
import { until } from './helpers.mjs';

const sim = await Sim.start({ controlPort: 0 });
// The default API port keeps the address to this box alone, so its instance's ports are free there.
const box = await sim.createBox({});
const inst = await sim.createInstance(box.id, { slot: 1, name: 'c1' });
const pkg = Buffer.from('SIMAPK package=com.example.sim versionCode=7 versionName=0.7\n' + 'x'.repeat(5000));
const files = http.createServer((req, res) => {
  if (req.url !== '/pkg/app.apk') return res.writeHead(404).end();
  res.writeHead(200, { 'Content-Length': pkg.length }).end(pkg);
});
await new Promise((r) => files.listen(0, '127.0.0.1', r));
const pkgUrl = `http://127.0.0.1:${files.address().port}/pkg/app.apk`;
after(async () => {
  files.close();
  await sim.stop();
});

function call(method, path, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: box.ip, port: box.apiPort, method, path, headers: { 'Content-Type': 'application/json' } }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json = null;
        try { json = JSON.parse(text); } catch {}
        resolve({ status: res.statusCode, text, json });
      });
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

const shell = (cmd) => new Promise((resolve) => {
  const p = inst.sandbox.spawnInside(['/bin/sh', '-c', cmd], { stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  p.stdout.on('data', (d) => (out += d));
  p.on('close', () => resolve(out));
});

test('a batch install fetches the package, installs it and reports the job', async () => {
  const submit = await call('POST', '/android/batchInstallApk', { apkUrls: [pkgUrl], containerNames: ['c1', 'ghost'], grantPermissions: true });
  assert.equal(submit.json.code, 0);
  const taskId = submit.json.data.taskId;
  let data;
  await until(async () => {
    data = (await call('GET', `/android/task-status?taskId=${taskId}`)).json.data;
    return data.processed === data.total;
  });
  assert.deepEqual(data.successNames, ['c1']);
  assert.deepEqual(Object.keys(data.failedMap), ['ghost']);
  assert.equal(data.total, 2);
  const [entry] = box.installs.log.slice(-1);
  assert.equal(entry.fetches[0].size, pkg.length);
  assert.equal(entry.fetches[0].sha256, crypto.createHash('sha256').update(pkg).digest('hex'));
  assert.equal(entry.fetches[0].package, 'com.example.sim');
  assert.match(await shell("dumpsys package com.example.sim | grep -E 'versionName|versionCode'"), /versionCode=7[\s\S]*versionName=0\.7/);
  assert.equal((await call('GET', '/android/task-status?taskId=nope')).json.code, 1);
});

test('scripts, faults and foreign URLs', async () => {
  box.installs.control({ op: 'script', steps: [{ status: 'running', processed: 0, total: 1 }, { status: 'error' }] });
  const submit = await call('POST', '/androidV2/batchInstallApk', { apkUrls: ['http://10.1.2.3/a.apk'], containerNames: ['c1'] });
  const taskId = submit.json.data.taskId;
  assert.deepEqual((await call('GET', `/android/task-status?taskId=${taskId}`)).json.data, { status: 'running', processed: 0, total: 1 });
  for (let i = 0; i < 2; i++) assert.deepEqual((await call('GET', `/android/task-status?taskId=${taskId}`)).json.data, { status: 'error' });
  await until(() => box.installs.log.at(-1).fetches.length === 1);
  assert.equal(box.installs.log.at(-1).fetches[0].error, 'not a loopback url');
  box.installs.control({ op: 'script' });

  box.installs.control({ op: 'fault', path: '/android/batchInstallApk', status: 502 });
  const refused = await call('POST', '/android/batchInstallApk', { apkUrls: [pkgUrl], containerNames: ['c1'] });
  assert.equal(refused.status, 502);
  assert.equal(box.installs.log.at(-1).fetches.length, 0);
  box.installs.control({ op: 'fault', path: '/android/batchInstallApk' });
});
