// The release service on the member listener: check, change log, manifest and packages, with the packages
// zipped and signed here (checked with Debian's minisign when it is installed) and the route knobs.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import https from 'node:https';
import { Sim } from '../lib/sim.mjs';

const sim = await Sim.start({ controlPort: 0 });
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'sim-releases-'));
after(async () => {
  await sim.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
});
const control = async (method, p, body) => {
  const r = await fetch(sim.controlUrl + p, { method, body: body ? JSON.stringify(body) : undefined });
  return r.json();
};

function get(url, ca) {
  return new Promise((resolve, reject) => {
    https
      .get(url, { ca }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
        res.on('error', reject);
      })
      .on('error', reject);
  });
}

const query = 'platform=linux&arch=x86_64&current_version=0.1.7&channel=stable&uid=u';

test('releases: check, manifest, signed package and change log', async () => {
  const r = await control('POST', '/releases');
  assert.equal(r.publicKey.length, 152);
  const ca = fs.readFileSync(r.caFile);
  // A file of this machine is packed as it is (the package is stored, not compressed).
  const onDisk = `program bytes read from disk ${Date.now()}`;
  fs.writeFileSync(path.join(tmp, 'on-disk'), onDisk);
  await control('POST', '/releases/release', { version: '0.1.8', notes: 'n', files: [{ name: 'prog', data: 'x', mode: 0o755 }, { name: 'lib/on-disk', file: path.join(tmp, 'on-disk') }] });
  const check = JSON.parse((await get(`${r.base}vornale/app/update/check?${query}&version_code=1007`, ca)).body);
  assert.equal(check.hasUpdate, true);
  assert.equal(check.latest.versionName, '0.1.8');
  const manifest = JSON.parse((await get(`${r.base}vornale/app/update/manifest?${query}`, ca)).body);
  const entry = manifest.platforms['linux-x86_64'];
  const pkg = await get(entry.url, ca);
  assert.equal(pkg.status, 200);
  assert.equal(Number(pkg.headers['content-length']), check.latest.fileSize);
  assert.ok(pkg.body.includes(Buffer.from(onDisk)));
  if (fs.existsSync('/usr/bin/minisign')) {
    fs.writeFileSync(path.join(tmp, 'p.zip'), pkg.body);
    fs.writeFileSync(path.join(tmp, 'p.zip.minisig'), Buffer.from(entry.signature, 'base64'));
    fs.writeFileSync(path.join(tmp, 'k.pub'), r.publicKeyText);
    execFileSync('/usr/bin/minisign', ['-Vm', path.join(tmp, 'p.zip'), '-p', path.join(tmp, 'k.pub')], { stdio: 'ignore' });
  }
  if (fs.existsSync('/usr/bin/unzip')) {
    const list = execFileSync('/usr/bin/unzip', ['-Z', path.join(tmp, 'p.zip')]).toString();
    assert.match(list, /-rwxr-xr-x.*prog/);
  }
  const log = JSON.parse((await get(`${r.base}vornale/app/update/changelog?platform=linux&channel=stable&limit=20`, ca)).body);
  assert.deepEqual(log, [{ versionName: '0.1.8', versionCode: 1008, releaseDate: null, notes: 'n' }]);

  // A held package waits, listed among the requests, until the knob is lifted.
  const packages = async () => (await control('GET', '/releases/requests')).filter((x) => x.path.includes('/package/')).length;
  const before = await packages();
  await control('POST', '/releases/knobs', { route: 'package', hold: true });
  let answered = false;
  const held = get(entry.url, ca).then((x) => ((answered = true), x));
  while ((await packages()) === before) await new Promise((r) => setTimeout(r, 10));
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(answered, false);
  await control('POST', '/releases/knobs', { route: 'package', hold: false });
  assert.equal((await held).body.length, check.latest.fileSize);

  await control('POST', '/releases/knobs', { route: 'package', truncateAfter: 10 });
  await assert.rejects(get(entry.url, ca));
  await control('POST', '/releases/knobs', { route: 'manifest', offerRunning: true });
  assert.equal(JSON.parse((await get(`${r.base}vornale/app/update/manifest?${query}`, ca)).body).version, '0.1.7');
  await control('POST', '/releases/knobs', { route: 'check', status: 503 });
  assert.equal((await get(`${r.base}vornale/app/update/check?${query}`, ca)).status, 503);
  const requests = await control('GET', '/releases/requests');
  assert.ok(requests.length >= 6);
  await control('DELETE', '/releases');
  assert.equal((await get(`${r.base}vornale/app/update/manifest?${query}`, ca)).status, 404);
});
