// The box's backup store, instance exports into it and restores from it, the box's own download address,
// the console's upload, boot status and the knobs (a stream held after one frame among them).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Sim } from '../lib/sim.mjs';
import { sizeText } from '../lib/box_backups.mjs';
import { freePort } from './helpers.mjs';

const sim = await Sim.start({ controlPort: 0 });
const box = await sim.createBox({ apiPort: await freePort() });
const base = `http://${box.ip}:${box.apiPort}`;
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'sim-backups-test-'));
after(async () => {
  await sim.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
});

const call = async (method, p, body) => {
  const init = { method };
  if (body !== undefined) Object.assign(init, { body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
  const res = await fetch(base + p, init);
  return res.json();
};

// The frames of an event-stream answer.
async function frames(p, body, init = {}) {
  const res = await fetch(base + p, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), ...init });
  const text = await res.text();
  if (!/event-stream/.test(res.headers.get('content-type'))) return { plain: JSON.parse(text) };
  return text
    .split('\n\n')
    .filter((b) => b.startsWith('data: '))
    .map((b) => JSON.parse(b.slice(6)));
}

const control = (body) => box.backups.control(body);
const names = async (q = '') => (await call('GET', `/backup${q}`)).data.list.map((b) => [b.name, b.size]);

test('size texts', () => {
  assert.deepEqual([0, 1000, 532 * 1024, 1.2 * 1024 ** 3, 20 * 1024 ** 2].map(sizeText), ['0B', '1000B', '532K', '1.2G', '20M']);
});

test('the store lists, filters and deletes packages', async () => {
  control({ op: 'seed', name: 'old.tar.gz', size: 532 * 1024, mtimestamp: 1700000000 });
  control({ op: 'seed', name: 'busy.tar.gz.tmp', size: 10, sizeText: '0B', mtimestamp: 1700000001 });
  assert.deepEqual(await names(), [['busy.tar.gz.tmp', '0B'], ['old.tar.gz', '532K']]);
  assert.deepEqual(await names('?name=old.tar.gz'), [['old.tar.gz', '532K']]);
  assert.equal((await call('DELETE', '/backup?name=busy.tar.gz.tmp')).code, 200);
  assert.equal((await call('DELETE', '/backup?name=none')).code, 404);
  assert.deepEqual(await names(), [['old.tar.gz', '532K']]);
});

test('an export packs the container into the store; a restore brings its files back', async () => {
  box.android.control({ op: 'add', instances: [{ name: 'phone-a', indexNum: 1 }, { name: 'busy', indexNum: 2 }] });
  control({ op: 'files', name: 'phone-a', files: { 'DCIM/a.txt': 'alpha', 'b.txt': 'beta' } });
  const out = await frames('/android/export', { name: 'phone-a', exportName: 'hc-1' });
  assert.deepEqual(out.map((f) => f.stage), ['config', 'snapshot', 'pause', 'sync', 'unpause', 'e2fsck', 'resize2fs', 'gzip', 'gzip', 'collect', 'pack', 'pack', 'pack', 'complete']);
  assert.deepEqual(out.find((f) => f.stage === 'pack' && f.current === 5), { stage: 'pack', msg: '打包', current: 5, total: 10 });
  assert.equal(out.at(-1).exportName, 'hc-1');
  assert.ok((await names()).some(([n]) => n === 'hc-1.tar.gz'));
  const pkg = path.join(scratch, 'hc-1.tar.gz');
  fs.writeFileSync(pkg, Buffer.from(await (await fetch(`${base}/backup/download?name=hc-1.tar.gz&delete=false`)).arrayBuffer()));
  assert.match(execFileSync('tar', ['-tzf', pkg], { encoding: 'utf8' }), /sdcard\/DCIM\/a.txt/);

  const auto = await frames('/androidV2/export', { name: 'phone-a' });
  assert.match(auto.at(-1).exportName, /^phone-a-\d{10}-[0-9a-f]{6}$/);

  // A taken name, then a free one into the running slot 2: the slot's instance stops.
  const taken = await frames('/android/importLocal', { backupName: 'hc-1.tar.gz', indexNum: 2, keepMac: true, keepPorts: true, start: true });
  assert.deepEqual(taken.at(-1), { stage: 'error', msg: '容器名已存在' });
  control({ op: 'knobs', bootDelayMs: 400 });
  const ok = await frames('/android/importLocal', { backupName: 'hc-1.tar.gz', indexNum: 2, name: 'phone-b', keepMac: true, keepPorts: true, start: true });
  assert.deepEqual(ok.map((f) => f.stage), ['verify', 'verify', 'extract', 'restore', 'gunzip', 'e2fsck', 'resize2fs', 'start', 'complete']);
  assert.equal(ok.at(-1).name, 'phone-b');
  assert.deepEqual(control({ op: 'read', name: 'phone-b' }), { 'DCIM/a.txt': 'alpha', 'b.txt': 'beta' });
  const list = (await call('GET', '/android')).data.list;
  assert.deepEqual(list.filter((r) => r.indexNum === 2).map((r) => [r.name, r.status]), [['busy', 'exited'], ['phone-b', 'running']]);
  assert.equal((await call('GET', '/android/bootStatus/phone-b')).data.bootStatus, 100);
  await new Promise((r) => setTimeout(r, 450));
  assert.equal((await call('GET', '/android/bootStatus/phone-b')).data.bootStatus, 200);
  control({ op: 'knobs', bootDelayMs: 0 });

  // By URL from the box's own address (V2), stopped; then the console's upload of the downloaded package.
  const url = `http://127.0.0.1:${box.apiPort}/backup/download?name=hc-1.tar.gz&delete=false`;
  const byUrl = await frames('/androidV2/importByUrl', { url, indexNum: 3, name: 'phone-c', keepMac: true, keepPorts: true, start: false });
  assert.equal(byUrl.at(-1).name, 'phone-c');
  assert.deepEqual((await call('GET', '/android?name=phone-c')).data.list.map((r) => [r.status, r.androidType]), [['exited', 'V2']]);
  const res = await fetch(`${base}/android/import?filename=hc-1.tar.gz&indexNum=4&name=phone-d&start=true`, {
    method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: fs.readFileSync(pkg),
  });
  assert.match(await res.text(), /"stage":"complete","msg":"恢复完成","name":"phone-d"/);
  assert.deepEqual(control({ op: 'read', name: 'phone-d' }), { 'DCIM/a.txt': 'alpha', 'b.txt': 'beta' });
});

test('knobs: fetch failure, error at a stage, no completion, plain JSON, a lost port', async () => {
  const url = `http://127.0.0.1:${box.apiPort}/backup/download?name=hc-1.tar.gz`;
  control({ op: 'knobs', fetchFails: 'connect timeout' });
  assert.deepEqual(await frames('/androidV2/importByUrl', { url, indexNum: 5 }), [{ stage: 'error', msg: '下载备份文件失败: connect timeout' }]);
  control({ op: 'knobs', fetchFails: null, errorAt: 'gzip', errorMsg: '磁盘已满' });
  assert.deepEqual((await frames('/android/export', { name: 'phone-a' })).at(-1), { stage: 'error', msg: '磁盘已满' });
  control({ op: 'knobs', errorAt: null, noComplete: true });
  assert.equal((await frames('/android/export', { name: 'phone-a', exportName: 'x' })).at(-1).stage, 'pack');
  control({ op: 'knobs', noComplete: false, plainJson: true });
  assert.deepEqual(await frames('/android/export', { name: 'phone-a' }), { plain: { code: 500, message: '盒子内部错误' } });
  control({ op: 'knobs', plainJson: false, holdAt: { stage: 'pack', current: 5, ms: 700 } });
  const t0 = Date.now();
  const held = await frames('/android/export', { name: 'phone-a', exportName: 'held' });
  assert.ok(Date.now() - t0 >= 700, 'the stream held after pack 5/10');
  assert.equal(held.at(-1).stage, 'complete');
  control({ op: 'knobs', holdAt: null });
  control({ op: 'dropPort', name: 'phone-a' });
  const rec = (await call('GET', '/android?name=phone-a')).data.list[0];
  assert.equal(rec.portBindings['9082/tcp'], undefined);
  assert.ok(rec.portBindings['5555/tcp']);
});
