// The instance's fake Android tools (settings, ime, am, pm, dumpsys, wm, input, cmd). Their state
// lives in /sim-state/android.json, so it survives between commands and belongs to one instance.
import fs from 'node:fs';
import path from 'node:path';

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
    out(`Broadcasting: ${desc}`);
    const s = load();
    const pkg = it.component ? it.component.split('/')[0] : '';
    const p = s.packages[pkg];
    if (!p) {
      out('Broadcast completed: result=0');
      return 0;
    }
    const k = knobs();
    let data;
    if (k.imeReply) data = k.imeReply;
    else if (p.ime && s.settings.secure.default_input_method !== p.ime) data = 'ime-service-not-running';
    else if (/INPUT_TEXT$/.test(it.action || '')) {
      const text = Buffer.from(String(it.extras.b64 || ''), 'base64').toString('utf8');
      log('typed', { text });
      data = `OK accepted len=${[...text].length}`;
    } else if (/INPUT_KEY$/.test(it.action || '')) {
      log('typed', { keycode: it.extras.keycode, action: it.extras.action, metastate: it.extras.metastate });
      data = `OK key ${it.extras.keycode}`;
    } else if (/CLEAR$/.test(it.action || '')) {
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
    const p = load().packages[name];
    if (!p) {
      out(`Unable to find package: ${name}`);
      return 0;
    }
    out(`Packages:\n  Package [${name}] (5d3f2a1):\n    userId=10123\n    versionCode=${p.versionCode} minSdk=21 targetSdk=31\n    versionName=${p.versionName}`);
    return 0;
  }
  if (service === 'input_method') {
    out(`mCurMethodId=${load().settings.secure.default_input_method}`);
    return 0;
  }
  return 0;
}

function screen() {
  const [w, h] = String(knobs().screen || '720x1280').split('x');
  return { w, h };
}

function wm(args) {
  if (args[0] === 'size') {
    const { w, h } = screen();
    out(`Physical size: ${w}x${h}`);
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
process.exitCode = TOOLS[tool] ? TOOLS[tool](args) : 127;
