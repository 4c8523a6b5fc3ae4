// The instance's fake Android tools (settings, ime, am, pm, dumpsys, wm, input, cmd). Their state
// lives in /sim-state/android.json, so it survives between commands and belongs to one instance.
import fs from 'node:fs';
import path from 'node:path';
import { pmApps } from './pm_apps.mjs';

const STATE_DIR = process.env.SIM_STATE || '/sim-state';
const STATE = path.join(STATE_DIR, 'android.json');
const SYSTEM_IME = 'com.android.inputmethod.latin/.LatinIME';

function knobs() {
  try { return JSON.parse(fs.readFileSync(path.join(STATE_DIR, 'knobs.json'), 'utf8')); } catch { return {}; }
}

function load() {
  try { return JSON.parse(fs.readFileSync(STATE, 'utf8')); } catch {}
  return {
    settings: {
      secure: { default_input_method: SYSTEM_IME, enabled_input_methods: SYSTEM_IME },
      system: {},
      global: { adb_enabled: '1' },
    },
    packages: { 'com.android.inputmethod.latin': { versionCode: 31, versionName: '12', ime: SYSTEM_IME } },
    imeEnableCalls: 0,
  };
}

// One tool at a time changes the state: overlapping commands (a fan-out, a restore beside a status query)
// would otherwise lose each other's writes. A lock whose holder died (killed by a hung-up shell) is taken over.
const LOCK = path.join(STATE_DIR, 'android.lock');
const sleepMs = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

function lockState() {
  for (;;) {
    try {
      const fd = fs.openSync(LOCK, 'wx');
      fs.writeSync(fd, String(process.pid));
      fs.closeSync(fd);
      return;
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
    }
    try {
      const holder = Number(fs.readFileSync(LOCK, 'utf8'));
      if (holder) process.kill(holder, 0);
    } catch (e) {
      if (e.code === 'ESRCH') {
        fs.rmSync(LOCK, { force: true });
        continue;
      }
    }
    sleepMs(5);
  }
}

function unlockState() {
  fs.rmSync(LOCK, { force: true });
}

const EDITOR = path.join(STATE_DIR, 'editor.json');

function loadEditor() {
  try {
    return { focused: true, text: '', cursor: 0, ...JSON.parse(fs.readFileSync(EDITOR, 'utf8')) };
  } catch {
    return { focused: true, text: '', cursor: 0 };
  }
}

function saveEditor(e) {
  fs.writeFileSync(EDITOR + '.tmp', JSON.stringify(e));
  fs.renameSync(EDITOR + '.tmp', EDITOR);
}

// Key-downs as a text field applies them; positions count code points.
const KEY = { DPAD_LEFT: 21, DPAD_RIGHT: 22, ENTER: 66, DEL: 67, FORWARD_DEL: 112, MOVE_HOME: 122, MOVE_END: 123 };

function editorKey(e, keycode) {
  const cps = [...e.text];
  let c = Math.max(0, Math.min(e.cursor | 0, cps.length));
  if (keycode === KEY.DEL && c > 0) cps.splice(--c, 1);
  else if (keycode === KEY.FORWARD_DEL) cps.splice(c, 1);
  else if (keycode === KEY.ENTER) cps.splice(c++, 0, '\n');
  else if (keycode === KEY.DPAD_LEFT) c = Math.max(0, c - 1);
  else if (keycode === KEY.DPAD_RIGHT) c = Math.min(cps.length, c + 1);
  else if (keycode === KEY.MOVE_HOME) c = 0;
  else if (keycode === KEY.MOVE_END) c = cps.length;
  return { ...e, text: cps.join(''), cursor: c };
}

function editorInsert(e, text) {
  const cps = [...e.text];
  const c = Math.max(0, Math.min(e.cursor | 0, cps.length));
  const add = [...text];
  cps.splice(c, 0, ...add);
  return { ...e, text: cps.join(''), cursor: c + add.length };
}

// Strict standard base64 of UTF-8 text, or null.
function decodeB64(b64) {
  if (typeof b64 !== 'string' || b64.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(b64)) return null;
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(Buffer.from(b64, 'base64'));
  } catch {
    return null;
  }
}

function save(s) {
  fs.writeFileSync(STATE + '.tmp', JSON.stringify(s, null, 1));
  fs.renameSync(STATE + '.tmp', STATE);
}

function log(kind, fields) {
  fs.appendFileSync(path.join(STATE_DIR, 'log.jsonl'), JSON.stringify({ t: Date.now(), kind, ...fields }) + '\n');
}

const out = (s) => process.stdout.write(s.endsWith('\n') ? s : s + '\n');
const err = (s) => process.stderr.write(s.endsWith('\n') ? s : s + '\n');

function enabledImes(s) {
  return (s.settings.secure.enabled_input_methods || '').split(':').filter(Boolean);
}

function availableImes(s) {
  return Object.values(s.packages).map((p) => p.ime).filter(Boolean);
}

function settings(args) {
  const s = load();
  const [verb, ns, key, ...rest] = args;
  const table = s.settings[ns];
  if (!table) {
    err(`Invalid namespace '${ns}'`);
    return 1;
  }
  if (verb === 'get') out(key in table ? String(table[key]) : 'null');
  else if (verb === 'put') {
    table[key] = rest.join(' ');
    save(s);
  } else if (verb === 'delete') {
    delete table[key];
    save(s);
    out('Deleted 1 rows');
  } else if (verb === 'list') {
    for (const [k, v] of Object.entries(table)) out(`${k}=${v}`);
  } else {
    err(`Invalid command: ${verb}`);
    return 1;
  }
  return 0;
}

function ime(args) {
  const s = load();
  const k = knobs();
  const [verb, ...rest] = args;
  if (verb === 'list') {
    const all = rest.includes('-a');
    const ids = all ? availableImes(s) : enabledImes(s);
    if (rest.includes('-s')) for (const id of ids) out(id);
    else for (const id of ids) out(`${id}:\n  mId=${id} mSettingsActivityName=null\n  mIsDefaultResourceId=0x0`);
    return 0;
  }
  const id = rest[rest.length - 1];
  if (verb === 'enable') {
    if (!availableImes(s).includes(id)) {
      err(`Unknown input method ${id} cannot be enabled for user #0`);
      return 255;
    }
    s.imeEnableCalls = (s.imeEnableCalls || 0) + 1;
    const enabled = enabledImes(s);
    if (enabled.includes(id)) out(`Input method ${id}: already enabled for user #0`);
    else if (s.imeEnableCalls <= (k.imeEnableDelay | 0)) out(`Input method ${id}: now enabled for user #0`);
    else {
      enabled.push(id);
      s.settings.secure.enabled_input_methods = enabled.join(':');
      out(`Input method ${id}: now enabled for user #0`);
    }
    save(s);
    return 0;
  }
  if (verb === 'disable') {
    const enabled = enabledImes(s).filter((x) => x !== id);
    s.settings.secure.enabled_input_methods = enabled.join(':');
    if (s.settings.secure.default_input_method === id) s.settings.secure.default_input_method = enabled[0] || '';
    save(s);
    out(`Input method ${id}: now disabled for user #0`);
    return 0;
  }
  if (verb === 'set') {
    if (k.imeSetNoop) {
      out(`Input method ${id} selected for user #0`);
      return 0;
    }
    if (k.imeSetFail) {
      err(`Error: Failed to set input method ${id}`);
      return 255;
    }
    if (!enabledImes(s).includes(id)) {
      err(`Unknown input method ${id} cannot be selected for user #0`);
      return 255;
    }
    s.settings.secure.default_input_method = id;
    save(s);
    out(`Input method ${id} selected for user #0`);
    return 0;
  }
  if (verb === 'reset') {
    s.settings.secure.enabled_input_methods = SYSTEM_IME;
    s.settings.secure.default_input_method = SYSTEM_IME;
    save(s);
    out(`Reset current and enabled IMEs for user #0`);
    return 0;
  }
  err(`Unknown command: ${verb}`);
  return 1;
}

function intentArgs(args) {
  const r = { extras: {} };
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    if (a === '-n') r.component = args[++i];
    else if (a === '-a') r.action = args[++i];
    else if (a === '-d') r.data = args[++i];
    else if (a === '--es') r.extras[args[++i]] = args[++i];
    else if (a === '--ei' || a === '--el') r.extras[args[++i]] = Number(args[++i]);
    else if (a === '--ez') r.extras[args[++i]] = args[++i] === 'true';
    else if (!a.startsWith('-') && !r.component) r.component = a;
  }
  return r;
}

function am(args) {
  const [verb, ...rest] = args;
  const it = intentArgs(rest);
  const desc = `Intent { ${it.action ? `act=${it.action} ` : ''}flg=0x400000 ${it.component ? `cmp=${it.component} ` : ''}${Object.keys(it.extras).length ? '(has extras) ' : ''}}`;
  log('am', { verb, ...it });
  if (verb === 'broadcast') {
    const k = knobs();
    if (k.amDelayMs > 0) {
      unlockState();
      sleepMs(k.amDelayMs);
      lockState();
    }
    out(`Broadcasting: ${desc}`);
    const s = load();
    const pkg = it.component ? it.component.split('/')[0] : '';
    const p = s.packages[pkg];
    // Only the input method's own receiver, addressed exactly, answers with data.
    if (!p || (p.ime && it.component !== `${pkg}/.TextReceiver`)) {
      out('Broadcast completed: result=0');
      return 0;
    }
    let data;
    if (k.imeReply) data = k.imeReply;
    else if (p.ime && s.settings.secure.default_input_method !== p.ime) data = 'ime-service-not-running';
    else if (p.ime && !loadEditor().focused) data = 'no-editor';
    else if (/INPUT_TEXT$/.test(it.action || '')) {
      const text = decodeB64(it.extras.b64 ?? '');
      if (text === null) data = 'editor-rejected';
      else {
        saveEditor(editorInsert(loadEditor(), text));
        log('typed', { text });
        data = `OK accepted len=${[...text].length}`;
      }
    } else if (/INPUT_KEY$/.test(it.action || '')) {
      if (it.extras.action === 0) saveEditor(editorKey(loadEditor(), it.extras.keycode));
      log('typed', { keycode: it.extras.keycode, action: it.extras.action, metastate: it.extras.metastate });
      data = `OK key ${it.extras.keycode}`;
    } else if (/CLEAR$/.test(it.action || '')) {
      saveEditor({ ...loadEditor(), text: '', cursor: 0 });
      log('typed', { clear: true });
      data = 'OK clear accepted';
    } else {
      data = 'OK';
    }
    out(`Broadcast completed: result=-1, data="${data}"`);
    return 0;
  }
  if (verb === 'start' || verb === 'start-activity') {
    out(`Starting: ${desc}`);
    return 0;
  }
  if (verb === 'force-stop' || verb === 'kill') return 0;
  err(`Unknown command: ${verb}`);
  return 1;
}

// Reads what a package file says about itself: a first line "SIMAPK package=… versionCode=…
// [versionName=…] [ime=.Service]" in test packages; otherwise a file whose name mentions "ime"
// is taken for the console's input method.
function packageInfo(file) {
  let head = '';
  try {
    const fd = fs.openSync(file, 'r');
    const b = Buffer.alloc(4096);
    const n = fs.readSync(fd, b, 0, b.length, 0);
    fs.closeSync(fd);
    head = b.subarray(0, n).toString('latin1');
  } catch {
    return null;
  }
  const m = /SIMAPK ([^\n]*)/.exec(head);
  if (m) {
    const kv = Object.fromEntries(m[1].trim().split(/\s+/).map((x) => x.split('=')));
    const info = { name: kv.package, versionCode: Number(kv.versionCode || 1), versionName: kv.versionName || '1.0' };
    if (kv.ime) info.ime = `${kv.package}/${kv.ime}`;
    return info;
  }
  const base = path.basename(file);
  if (/ime/i.test(base)) {
    const v = Number(knobs().imeApkVersion ?? 2);
    return { name: 'com.vornale.adbime', versionCode: v, versionName: `1.${v}`, ime: 'com.vornale.adbime/.AdbImeService' };
  }
  return { name: `sim.pkg.${base.replace(/\.apk$/, '').replace(/[^A-Za-z0-9_]/g, '_')}`, versionCode: 1, versionName: '1.0' };
}

function pm(args) {
  const [verb, ...rest] = args;
  const s = load();
  const apps = pmApps(verb, rest, s, { out, err, save, knobs: knobs() });
  if (apps !== undefined) return apps;
  if (verb === 'path') {
    const p = s.packages[rest[0]];
    if (!p) return 1;
    out(`package:/data/app/${rest[0]}-1/base.apk`);
    return 0;
  }
  if (verb === 'list' && rest[0] === 'packages') {
    for (const name of Object.keys(s.packages)) out(`package:${name}`);
    return 0;
  }
  if (verb === 'install') {
    const file = rest.filter((a) => !a.startsWith('-')).pop();
    const flags = rest.filter((a) => a.startsWith('-'));
    const k = knobs();
    log('pm-install', { file, flags });
    if (k.pmInstallFail) {
      out(`Failure [${k.pmInstallFail}]`);
      return 1;
    }
    const info = file && packageInfo(file);
    if (!info) {
      out(`Failure [INSTALL_FAILED_INVALID_URI]`);
      return 1;
    }
    const old = s.packages[info.name];
    if (old && old.versionCode > info.versionCode && !flags.includes('-d')) {
      out('Failure [INSTALL_FAILED_VERSION_DOWNGRADE]');
      return 1;
    }
    s.packages[info.name] = { versionCode: info.versionCode, versionName: info.versionName, ime: info.ime };
    save(s);
    log('installed', { package: info.name, versionCode: info.versionCode });
    out('Success');
    return 0;
  }
  if (verb === 'uninstall') {
    const name = rest.filter((a) => !a.startsWith('-')).pop();
    if (!s.packages[name]) {
      out('Failure [DELETE_FAILED_INTERNAL_ERROR]');
      return 1;
    }
    const gone = s.packages[name];
    delete s.packages[name];
    if (gone.ime) {
      s.settings.secure.enabled_input_methods = enabledImes(s).filter((x) => x !== gone.ime).join(':');
      if (s.settings.secure.default_input_method === gone.ime) s.settings.secure.default_input_method = SYSTEM_IME;
    }
    save(s);
    out('Success');
    return 0;
  }
  err(`Unknown command: ${verb}`);
  return 1;
}

function dumpsys(args) {
  const [service, name] = args;
  if (service === 'package' && name) {
    const mode = knobs().dumpsysMode;
    if (mode === 'denied') {
      out(`Permission Denial: can't dump PackageManager from from pid=${process.pid}, uid=2000`);
      return 0;
    }
    if (mode === 'unknown') {
      out(`Unknown package: ${name}`);
      return 0;
    }
    if (mode === 'none') {
      out(`Packages:\n  Package [${name}] (5d3f2a1):\n    userId=10123`);
      return 0;
    }
    const p = load().packages[name];
    if (!p) {
      out(`Unable to find package: ${name}`);
      return 0;
    }
    out(`Packages:\n  Package [${name}] (5d3f2a1):\n    userId=10123\n    versionCode=${p.versionCode} minSdk=21 targetSdk=31\n    versionName=${p.versionName}`);
    if (mode === 'twoVersions') out(`  Hidden system packages:\n  Package [${name}] (1a2b3c4):\n    versionCode=1 minSdk=21 targetSdk=31`);
    return 0;
  }
  if (service === 'input_method') {
    out(`mCurMethodId=${load().settings.secure.default_input_method}`);
    return 0;
  }
  // The foreground app, as the automation agent's open_app left it.
  if (service === 'activity' && name === 'activities') {
    out(`  topResumedActivity=ActivityRecord{1a2b3c u0 ${foreground()}/.MainActivity t12}`);
    return 0;
  }
  if (service === 'window') {
    out(`  mCurrentFocus=Window{4d5e6f u0 ${foreground()}/${foreground()}.MainActivity}`);
    return 0;
  }
  return 0;
}

function foreground() {
  try { return fs.readFileSync(path.join(STATE_DIR, 'foreground'), 'utf8').trim() || 'com.android.launcher3'; } catch {}
  return 'com.android.launcher3';
}

function screen() {
  const [w, h] = String(knobs().screen || '720x1280').split('x');
  return { w, h };
}

function wm(args) {
  if (args[0] === 'size') {
    const { w, h } = screen();
    out(`Physical size: ${w}x${h}`);
    if (knobs().screenOverride) out(`Override size: ${knobs().screenOverride}`);
  } else if (args[0] === 'density') out('Physical density: 320');
  return 0;
}

function input(args) {
  log('input', { args });
  return 0;
}

function cmd(args) {
  const [service, ...rest] = args;
  if (service === 'package') return pm(rest);
  if (service === 'input_method') return ime(rest);
  if (service === 'settings') return settings(rest);
  if (service === 'activity') return am(rest);
  err(`Can't find service: ${service}`);
  return 20;
}

const TOOLS = { settings, ime, am, pm, dumpsys, wm, input, cmd };
const [tool, ...args] = process.argv.slice(2);
if (!TOOLS[tool]) process.exitCode = 127;
else {
  lockState();
  try {
    process.exitCode = TOOLS[tool](args);
  } finally {
    unlockState();
  }
}
