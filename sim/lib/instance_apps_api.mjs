// Apps, location and device identity on an instance: packages seeded into a sandboxed instance (an apk and data
// with real bytes, so du measures them), and the instance API's routes of both families:
//   V3 (sandboxed instances and records of type V3): GET /modifydev?cmd=24 reads the fake app list, as it was
//     a TTL ago; POST /modifydev (form cmd=24, fakeapps, systemapps, clear=1) writes at most 50 entries.
//   V2 (records of another type): GET /modifydev?cmd=24&data=<json> stores the simulated app list;
//     cmd=12&lat&lng the location; cmd=2 randomises the identity, with isasync=true answering a task id that
//     `query=<id>` answers 202 for `randomPending` polls, then 200.
// Route knobs (the instance's route faults on "/modifydev"): fakeAppTtlMs (default 30000), randomPending (2).
// The other family's routes answer 404.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';

const MAX_BATCH = 50;
const states = new WeakMap();

export function appsState(inst) {
  if (!states.has(inst)) states.set(inst, { fake: [], history: [], simApps: null, location: null, identity: 0, tasks: new Map(), requests: [] });
  return states.get(inst);
}

const familyOf = (inst) => (inst.rec && inst.rec.androidType !== 'V3' ? 'V2' : 'V3');
const ok = (msg = 'success', data = null) => ({ status: 200, reply: { code: 200, msg, data } });
const refuse = (code, msg) => ({ status: 200, reply: { code, msg } });

function parseJsonList(text) {
  try {
    const v = JSON.parse(text);
    return Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

// The fake list as the device shows it: writes older than the TTL, applied in order.
function visibleFakeApps(st, ttlMs) {
  const now = Date.now();
  let list = [...st.fake];
  for (const w of st.history) {
    if (now - w.at < ttlMs) continue;
    if (w.clear) list = [];
    for (const e of w.entries) {
      const i = list.findIndex((x) => x.packageName === e.packageName);
      if (i >= 0) list[i] = e;
      else list.push(e);
    }
  }
  return list;
}

function fakeEntry(raw, system) {
  const pkg = String(raw.pkg ?? '');
  if (raw.action === 'delete') return { action: 'delete', packageName: pkg };
  return {
    action: 'append',
    appLabel: String(raw.label ?? pkg),
    packageName: pkg,
    VersionCode: Number(raw.versionCode) || 1,
    VersionName: String(raw.versionName ?? ''),
    flags: system ? 1 : 0,
  };
}

// Undefined when the request is not one of these routes.
export function appsRoute(inst, method, url, body) {
  if (url.pathname !== '/modifydev') return undefined;
  const knobs = inst.apiRoutes.get('/modifydev') || {};
  const st = appsState(inst);
  const family = familyOf(inst);
  const q = url.searchParams;
  const form = method === 'POST' ? new URLSearchParams(body.toString('utf8')) : null;
  const cmd = form ? form.get('cmd') : q.get('cmd');
  const notHere = { status: 404, reply: { code: 404, msg: `no route ${method} /modifydev cmd=${cmd} on ${family}` } };
  if (cmd === '24' && family === 'V3') {
    if (method === 'GET') return ok(JSON.stringify(visibleFakeApps(st, Number(knobs.fakeAppTtlMs ?? 30000))));
    const fake = parseJsonList(form.get('fakeapps') || '[]');
    const system = parseJsonList(form.get('systemapps') || '[]');
    if (!fake || !system) return refuse(400, 'fakeapps/systemapps must be JSON arrays');
    if (fake.length + system.length > MAX_BATCH) return refuse(400, `too many entries (${fake.length + system.length} > ${MAX_BATCH})`);
    const write = { at: Date.now(), clear: form.get('clear') === '1', entries: [...fake.map((e) => fakeEntry(e, false)), ...system.map((e) => fakeEntry(e, true))] };
    st.history.push(write);
    st.requests.push({ cmd: 24, fakeapps: fake.length, systemapps: system.length, clear: write.clear });
    return ok('success');
  }
  if (family !== 'V2' || method !== 'GET') return cmd === '24' || cmd === '12' || cmd === '2' ? notHere : undefined;
  if (cmd === '24') {
    const list = parseJsonList(q.get('data') || '');
    if (!list) return refuse(400, 'data must be a JSON array');
    st.simApps = list;
    st.requests.push({ cmd: 24, count: list.length });
    return ok('success');
  }
  if (cmd === '12') {
    const lat = Number(q.get('lat'));
    const lng = Number(q.get('lng'));
    if (!q.get('lat') || !q.get('lng') || !(Math.abs(lat) <= 90) || !(Math.abs(lng) <= 180)) return refuse(201, 'bad lat/lng');
    st.location = { lat, lng };
    st.requests.push({ cmd: 12, lat, lng });
    return ok('success');
  }
  if (cmd === '2') {
    const query = q.get('query');
    if (query !== null) {
      const task = st.tasks.get(query);
      if (!task) return refuse(404, `no task ${query}`);
      task.polls += 1;
      if (task.polls <= task.pending) return refuse(202, 'running');
      if (!task.done) st.identity += 1;
      task.done = true;
      return ok('done');
    }
    st.requests.push({ cmd: 2, params: Object.fromEntries(q) });
    if (q.get('isasync') !== 'true') {
      st.identity += 1;
      return ok('success');
    }
    const id = crypto.randomBytes(6).toString('hex');
    st.tasks.set(id, { polls: 0, pending: Number(knobs.randomPending ?? 2) });
    return ok(id);
  }
  return undefined;
}

// What the control API shows of these routes' state.
export function describeApps(inst) {
  const st = appsState(inst);
  return { fakeApps: visibleFakeApps(st, 0), simApps: st.simApps, location: st.location, identity: st.identity, requests: st.requests };
}

const rand = (n) => crypto.randomBytes(n).toString('base64url').replace(/[-_]/g, 'x');

function writeBytes(file, kb) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const chunk = crypto.randomBytes(1024);
  const fd = fs.openSync(file, 'w');
  try {
    for (let i = 0; i < kb; i++) fs.writeSync(fd, chunk);
  } finally {
    fs.closeSync(fd);
  }
}

// POST /instances/<id>/apps {apps: [{pkg, versionCode?, versionName?, apkKb?, dataKb?, sdcardKb?, disabled?}]}:
// installs each package with files of those sizes. The package state is the fake tools' (sandbox/tools).
export function seedApps(inst, body) {
  const apps = Array.isArray(body?.apps) ? body.apps : [];
  const statePath = inst.sandbox.hostPath('/sim-state/android.json');
  let s;
  try {
    s = JSON.parse(fs.readFileSync(statePath, 'utf8'));
  } catch {
    s = null;
  }
  if (!s) {
    const ime = 'com.android.inputmethod.latin/.LatinIME';
    s = {
      settings: { secure: { default_input_method: ime, enabled_input_methods: ime }, system: {}, global: { adb_enabled: '1' } },
      packages: { 'com.android.inputmethod.latin': { versionCode: 31, versionName: '12', ime } },
      imeEnableCalls: 0,
    };
  }
  const added = [];
  for (const a of apps) {
    if (typeof a?.pkg !== 'string' || !/^[A-Za-z0-9_][A-Za-z0-9._]*$/.test(a.pkg)) throw Object.assign(new Error(`bad package ${a?.pkg}`), { status: 400 });
    const apkPath = `/data/app/~~${rand(12)}==/${a.pkg}-${rand(12)}==/base.apk`;
    writeBytes(inst.sandbox.hostPath(apkPath), Math.max(1, Number(a.apkKb ?? 64)));
    writeBytes(inst.sandbox.hostPath(`/data/data/${a.pkg}/files/state.bin`), Math.max(0, Number(a.dataKb ?? 16)));
    if (a.sdcardKb) writeBytes(inst.sandbox.hostPath(`/sdcard/Android/data/${a.pkg}/cache.bin`), Number(a.sdcardKb));
    s.packages[a.pkg] = { versionCode: Number(a.versionCode ?? 1), versionName: String(a.versionName ?? '1.0'), apkPath, disabled: !!a.disabled };
    added.push({ pkg: a.pkg, apkPath });
  }
  fs.mkdirSync(path.dirname(statePath), { recursive: true });
  fs.writeFileSync(statePath + '.tmp', JSON.stringify(s, null, 1));
  fs.renameSync(statePath + '.tmp', statePath);
  return { added };
}
