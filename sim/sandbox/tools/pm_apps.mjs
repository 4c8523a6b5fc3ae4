// The package manager's app-management verbs as an Android 12+ device answers them: listings with the
// third-party, disabled, version-code and file options and a name filter, and clear, enable, disable-user and
// uninstall for one user. A package's files live where the device keeps them: its apk under
// /data/app/~~<x>/<pkg>-<y>/base.apk and its data under /data/data/<pkg>.
import fs from 'node:fs';
import path from 'node:path';

const SYSTEM = new Set(['com.android.inputmethod.latin']);
const isSystem = (name, p) => p.system || SYSTEM.has(name);
const apkPathOf = (name, p) => p.apkPath || `/data/app/${name}-1/base.apk`;

function emptyDir(dir) {
  let names = [];
  try { names = fs.readdirSync(dir); } catch { return; }
  for (const n of names) fs.rmSync(path.join(dir, n), { recursive: true, force: true });
}

// Undefined when the verb is not one of these; otherwise the exit code.
export function pmApps(verb, rest, s, io) {
  const { out, err, save, knobs } = io;
  const flags = rest.filter((a) => a.startsWith('-'));
  const words = rest.filter((a, i) => !a.startsWith('-') && rest[i - 1] !== '--user');
  if (verb === 'list' && words[0] === 'packages' && (flags.length || words.length > 1)) {
    const filter = words[1] || '';
    let names = Object.keys(s.packages).filter((n) => n.includes(filter));
    if (flags.includes('-3')) names = knobs.pmListEmpty ? [] : names.filter((n) => !isSystem(n, s.packages[n]));
    if (flags.includes('-s')) names = names.filter((n) => isSystem(n, s.packages[n]));
    if (flags.includes('-d')) names = names.filter((n) => s.packages[n].disabled);
    if (flags.includes('-e')) names = names.filter((n) => !s.packages[n].disabled);
    for (const n of names.sort()) {
      const p = s.packages[n];
      let line = flags.includes('-f') ? `package:${apkPathOf(n, p)}=${n}` : `package:${n}`;
      if (flags.includes('--show-versioncode')) line += ` versionCode:${p.versionCode ?? 0}`;
      out(line);
    }
    return 0;
  }
  if (!['clear', 'enable', 'disable-user', 'uninstall'].includes(verb)) return undefined;
  const name = words[words.length - 1];
  const p = name && s.packages[name];
  if (verb === 'clear') {
    if (!p) {
      out('Failed');
      return 1;
    }
    emptyDir(`/data/data/${name}`);
    emptyDir(`/sdcard/Android/data/${name}`);
    out('Success');
    return 0;
  }
  if (verb === 'enable' || verb === 'disable-user') {
    if (!p) {
      err(`Exception occurred while executing '${verb}':\njava.lang.IllegalArgumentException: Unknown package: ${name}`);
      return 255;
    }
    p.disabled = verb === 'disable-user';
    save(s);
    out(`Package ${name} new state: ${p.disabled ? 'disabled-user' : 'enabled'}`);
    return 0;
  }
  // uninstall: seeded packages take their files with them; the rest is the older handler's.
  if (!p || !p.apkPath) return undefined;
  delete s.packages[name];
  save(s);
  fs.rmSync(path.dirname(path.dirname(p.apkPath)), { recursive: true, force: true });
  fs.rmSync(`/data/data/${name}`, { recursive: true, force: true });
  out('Success');
  return 0;
}
