// The fake Android tools as the keyboard input drives them over adb: install, enable and select
// the input method, broadcast text and keys, and the knobs that make each step fail.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { world, connect } from './helpers.mjs';

// The simulator takes the next box address no other simulator holds.
let IP;
const SERVICE = 'com.vornale.adbime/.AdbImeService';
const RECEIVER = 'com.vornale.adbime/.TextReceiver';
let w;
let inst;
let tmp;

before(async () => {
  w = await world({ adbPort: 5134 });
  IP = w.box.ip;
  inst = await w.sim.createInstance(w.box.id, { slot: 1 });
  await connect(w.adb, inst.serial);
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'simtools-'));
});

after(async () => {
  await w.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

const sh = async (...args) => (await w.adb(['-s', inst.serial, 'shell', ...args])).stdout.trim();
const versionQuery = `dumpsys package com.vornale.adbime 2>&1 | sed -n '/versionCode=/p;/Unable to find package/p;/Unknown package/p;/SecurityException/p;/Permission Denial/p'`;

test('input method lifecycle: install, enable, select, type, restore', async () => {
  assert.match(await sh(versionQuery), /Unable to find package/);
  assert.equal((await w.adb(['-s', inst.serial, 'shell', 'pm', 'path', 'com.vornale.adbime'])).code, 1);
  const apk = path.join(tmp, 'vornale-ime.apk');
  fs.writeFileSync(apk, 'PK fake package');
  const install = await w.adb(['-s', inst.serial, 'install', '-r', '-d', apk]);
  assert.match(install.stdout, /Success/, install.stderr);
  assert.match(await sh(versionQuery), /versionCode=2 /);
  assert.match(await sh('pm', 'path', 'com.vornale.adbime'), /^package:/);
  assert.equal(await sh('ime', 'list', '-s'), 'com.android.inputmethod.latin/.LatinIME');
  assert.match(await sh('ime', 'list', '-a', '-s'), new RegExp(SERVICE.replace(/[.]/g, '[.]')));

  // Text before the input method is selected is not accepted.
  const b64 = Buffer.from('héllo 你好').toString('base64');
  const text = ['am', 'broadcast', '-n', RECEIVER, '-a', 'com.vornale.adbime.INPUT_TEXT', '--es', 'b64', b64];
  assert.match(await sh(...text), /data="ime-service-not-running"/);

  await sh(`ime enable ${SERVICE}`);
  assert.match(await sh('ime', 'list', '-s'), new RegExp(`^${SERVICE.replace(/[.]/g, '[.]')}$`, 'm'));
  assert.match(await sh(`ime set ${SERVICE}`), /selected/);
  assert.equal(await sh('settings get secure default_input_method'), SERVICE);

  const out = await sh(...text);
  assert.match(out, /Broadcast completed: result=-1, data="OK accepted/);
  const key = await sh('am', 'broadcast', '-n', RECEIVER, '-a', 'com.vornale.adbime.INPUT_KEY', '--ei', 'keycode', '66', '--ei', 'action', '0', '--ei', 'metastate', '-1');
  assert.match(key, /data="OK key 66/);
  assert.match(await sh('am', 'broadcast', '-n', RECEIVER, '-a', 'com.vornale.adbime.CLEAR'), /data="OK clear accepted"/);
  const typed = inst.readLogs('typed');
  assert.deepEqual(typed.map((e) => e.text ?? e.keycode ?? 'clear'), ['héllo 你好', 66, 'clear']);
  assert.equal(typed[1].metastate, -1);

  // Restore: the previous input method comes back and ours is disabled.
  await sh('ime enable com.android.inputmethod.latin/.LatinIME');
  await sh('ime set com.android.inputmethod.latin/.LatinIME');
  await sh(`ime disable ${SERVICE}`);
  assert.equal(await sh('settings get secure default_input_method'), 'com.android.inputmethod.latin/.LatinIME');
  assert.doesNotMatch(await sh('ime list -s'), /adbime/);
});

test('knobs make the input method and the package manager misbehave', async () => {
  const cases = [
    { knobs: { imeReply: 'no-editor' }, cmd: ['am', 'broadcast', '-n', RECEIVER, '-a', 'com.vornale.adbime.CLEAR'], expect: /data="no-editor"/ },
    { knobs: { imeSetFail: true }, cmd: [`ime enable ${SERVICE}; ime set ${SERVICE}; echo rc=$?`], expect: /rc=255/ },
    { knobs: { imeEnableDelay: 100 }, cmd: [`ime disable ${SERVICE} >/dev/null; ime enable ${SERVICE} >/dev/null; ime list -s`], expect: /^com\.android\.inputmethod\.latin\/\.LatinIME$/ },
    { knobs: { pmInstallFail: 'INSTALL_FAILED_INSUFFICIENT_STORAGE' }, cmd: ['pm install -r /data/local/tmp/x-ime.apk'], expect: /Failure \[INSTALL_FAILED_INSUFFICIENT_STORAGE\]/ },
    { knobs: {}, cmd: ['wm size; getprop ro.build.version.sdk; getprop no.such.prop fallback'], expect: /^Physical size: 720x1280\n31\nfallback$/ },
  ];
  for (const c of cases) {
    inst.setKnobs(c.knobs);
    assert.match(await sh(...c.cmd), c.expect, JSON.stringify(c.knobs));
    inst.setKnobs({ imeReply: '', imeSetFail: false, imeEnableDelay: 0, pmInstallFail: '' });
  }
});

test('the input method edits a focused text field and only its own receiver answers', async () => {
  await sh(`ime enable ${SERVICE}; ime set ${SERVICE}`);
  inst.writeEditor({ focused: true, text: '' });
  const b64 = (t) => Buffer.from(t).toString('base64');
  const typeText = (t) => sh('am', 'broadcast', '-n', RECEIVER, '-a', 'com.vornale.adbime.INPUT_TEXT', '--es', 'b64', t);
  const key = (code, action = 0) => sh('am', 'broadcast', '-n', RECEIVER, '-a', 'com.vornale.adbime.INPUT_KEY',
    '--ei', 'keycode', String(code), '--ei', 'action', String(action), '--ei', 'metastate', '0');

  await typeText(b64('a😀b'));
  await key(21); // left
  await key(21, 1); // a key-up changes nothing
  await typeText(b64('X'));
  await key(67); // DEL removes the X again
  await key(66); // ENTER
  assert.deepEqual(inst.readEditor(), { focused: true, text: 'a😀\nb', cursor: 3 });

  assert.match(await typeText('@@@@'), /data="editor-rejected"/);
  assert.match(await sh('am', 'broadcast', '-n', 'com.vornale.adbime/.Other', '-a', 'com.vornale.adbime.CLEAR'),
    /Broadcast completed: result=0$/);
  inst.writeEditor({ focused: false });
  assert.match(await typeText(b64('z')), /data="no-editor"/);
  inst.writeEditor({ focused: true });

  // Overlapping commands lose nothing.
  await Promise.all(Array.from({ length: 6 }, () => typeText(b64('y'))));
  assert.equal(inst.readEditor().text, 'a😀\nyyyyyyb');

  // A reboot forgets the field and keeps the input-method settings.
  await inst.setState('booting', { bootDelayMs: 300, bootMode: 'closed' });
  for (let i = 0; i < 50 && inst.state !== 'device'; i++) await new Promise((r) => setTimeout(r, 100));
  await connect(w.adb, inst.serial);
  assert.equal(inst.readEditor().text, '');
  assert.equal(await sh('settings get secure default_input_method'), SERVICE);
});

test('knobs for late answers, odd package dumps and a selection that does nothing', async () => {
  const cases = [
    { knobs: { dumpsysMode: 'denied' }, cmd: [versionQuery], expect: /^Permission Denial/ },
    { knobs: { dumpsysMode: 'unknown' }, cmd: [versionQuery], expect: /^Unknown package: com\.vornale\.adbime$/ },
    { knobs: { dumpsysMode: 'twoVersions' }, cmd: [versionQuery], expect: /versionCode=2 [^\n]*\n\s*versionCode=1 / },
    { knobs: { dumpsysMode: 'none' }, cmd: [versionQuery], expect: /^$/ },
    { knobs: { imeSetNoop: true }, cmd: ['ime set com.android.inputmethod.latin/.LatinIME; settings get secure default_input_method'],
      expect: new RegExp(`selected for user #0\\n${SERVICE.replace(/[.]/g, '[.]')}$`) },
  ];
  for (const c of cases) {
    inst.setKnobs(c.knobs);
    assert.match(await sh(...c.cmd), c.expect, JSON.stringify(c.knobs));
    inst.setKnobs({ dumpsysMode: '', imeSetNoop: false });
  }
  inst.setKnobs({ amDelayMs: 400 });
  const started = Date.now();
  assert.match(await sh('am', 'broadcast', '-n', RECEIVER, '-a', 'com.vornale.adbime.CLEAR'), /OK clear accepted/);
  assert.ok(Date.now() - started >= 400);
  inst.setKnobs({ amDelayMs: 0 });
});

test('device shell: toolbox tools, and only /data/local/tmp of /data is writable', async () => {
  const run = async (cmd) => w.adb(['-s', inst.serial, 'shell', cmd]);
  // A GNU-only option fails as it does on a device.
  const gnu = await run('echo abc | grep -P "a(?=b)"');
  assert.notEqual(gnu.code, 0, gnu.stdout);
  assert.match(await sh('readlink /system/xbin/grep'), /busybox$/);
  assert.equal(await sh('echo a-b | cut -d- -f2'), 'b');
  const local = await run('echo x > /data/local/tmp/w.txt && cat /data/local/tmp/w.txt && rm /data/local/tmp/w.txt');
  assert.equal(local.stdout.trim(), 'x', local.stderr);
  const other = await run('echo x > /data/w.txt');
  assert.notEqual(other.code, 0);
  assert.match(other.stderr + other.stdout, /Read-only file system|Permission denied/);
});
