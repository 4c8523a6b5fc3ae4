// Rules of the app management dialog: reading the package manager's and du's output, naming and ordering the rows,
// and judging the result of an app command.

export type AppSource = 'pm' | 'dir';

export interface ManagedApp {
  pkg: string;
  name: string;
  versionCode: string;
  apkPath?: string;
  apkKb: number | null;
  dataKb: number | null;
  disabled: boolean;
  source: AppSource;
}

export const LIST_COMMAND = 'pm list packages -3 --show-versioncode -f';
export const DIR_LIST_COMMAND = 'ls -d /data/app/*/*/base.apk 2>/dev/null';
export const DATA_SIZE_COMMAND = 'du -sk /data/data/* /sdcard/Android/data/* /sdcard/Android/media/* 2>/dev/null';
export const APK_SIZE_COMMAND = 'du -sk /data/app/*/*/base.apk 2>/dev/null';
export const DISABLED_COMMAND = 'pm list packages -d';

const PACKAGE_RE = /^[A-Za-z0-9_][A-Za-z0-9._]*$/;
export const isValidPackage = (pkg: string): boolean => PACKAGE_RE.test(pkg);

export type AppAction = 'clear' | 'uninstall' | 'enable' | 'disable';

// The shell line of an action; a package that is not valid never reaches the shell.
export function appCommand(action: AppAction, pkg: string): string {
  if (!isValidPackage(pkg)) throw new Error(`非法包名：${pkg}`);
  switch (action) {
    case 'clear':
      return `pm clear --user 0 ${pkg}`;
    case 'uninstall':
      return `pm uninstall --user 0 ${pkg}`;
    case 'enable':
      return `pm enable ${pkg}`;
    case 'disable':
      return `pm disable-user --user 0 ${pkg}`;
  }
}

const lines = (output: string): string[] =>
  // eslint-disable-next-line no-control-regex
  output.replace(/[\x00-\x08\x0b-\x1f\x7f]/g, ' ').split(/\n/).map((l) => l.trim()).filter(Boolean);

export interface ListedPackage {
  pkg: string;
  versionCode: string;
  apkPath?: string;
}

// "package:<apk path>=<package> versionCode:<n>"; the apk path only when it has a "/". The last "=" splits, as
// apk paths may hold "=" themselves.
export function parsePackageList(output: string): ListedPackage[] {
  const out: ListedPackage[] = [];
  for (const line of lines(output)) {
    if (!line.startsWith('package:')) continue;
    let rest = line.slice('package:'.length);
    let versionCode = '';
    const v = rest.match(/\s+versionCode:(\S*)\s*$/);
    if (v) {
      versionCode = v[1];
      rest = rest.slice(0, v.index);
    }
    const eq = rest.lastIndexOf('=');
    const pkg = (eq >= 0 ? rest.slice(eq + 1) : rest).trim();
    const path = eq >= 0 ? rest.slice(0, eq) : '';
    out.push(path.includes('/') ? { pkg, versionCode, apkPath: path } : { pkg, versionCode });
  }
  return out;
}

// /data/app/<x>/<package>-<suffix>/base.apk → <package>; the newer layout nests one folder deeper
// (/data/app/~~<x>/<package>-<y>/base.apk), which is the same pattern.
export function packageOfApkPath(path: string): string | null {
  const m = path.match(/^\/data\/app\/[^/]+\/([^/]+)\/base\.apk$/);
  if (!m) return null;
  const dash = m[1].indexOf('-');
  return dash > 0 ? m[1].slice(0, dash) : m[1];
}

export const parseDirList = (output: string): ListedPackage[] =>
  lines(output)
    .map(packageOfApkPath)
    .filter((p): p is string => !!p)
    .map((pkg) => ({ pkg, versionCode: '' }));

// Lines "<KB><blanks><path>".
function duLines(output: string): { kb: number; path: string }[] {
  const out: { kb: number; path: string }[] = [];
  for (const line of lines(output)) {
    const m = line.match(/^(\d+)\s+(.+)$/);
    if (m) out.push({ kb: Number(m[1]), path: m[2].trim() });
  }
  return out;
}

const DATA_ROOTS = ['/data/data/', '/sdcard/Android/data/', '/sdcard/Android/media/'];

// Data size per package: the sum over its three data folders.
export function parseDataSizes(output: string): Map<string, number> {
  const sizes = new Map<string, number>();
  for (const { kb, path } of duLines(output)) {
    const root = DATA_ROOTS.find((r) => path.startsWith(r));
    if (!root) continue;
    const pkg = path.slice(root.length);
    if (!pkg || pkg.includes('/')) continue;
    sizes.set(pkg, (sizes.get(pkg) ?? 0) + kb);
  }
  return sizes;
}

export function parseApkSizes(output: string): Map<string, number> {
  const sizes = new Map<string, number>();
  for (const { kb, path } of duLines(output)) {
    const pkg = packageOfApkPath(path);
    if (pkg) sizes.set(pkg, (sizes.get(pkg) ?? 0) + kb);
  }
  return sizes;
}

export const parseDisabled = (output: string): Set<string> =>
  new Set(lines(output).filter((l) => l.startsWith('package:')).map((l) => l.slice('package:'.length).trim()));

// Rows from the listing: valid, distinct packages named by alias, else catalogue name, else package.
export function buildRows(listed: ListedPackage[], source: AppSource, nameOf: (pkg: string) => string | undefined): ManagedApp[] {
  const seen = new Set<string>();
  const rows: ManagedApp[] = [];
  for (const l of listed) {
    if (!isValidPackage(l.pkg) || seen.has(l.pkg)) continue;
    seen.add(l.pkg);
    rows.push({ pkg: l.pkg, name: nameOf(l.pkg) || l.pkg, versionCode: l.versionCode, apkPath: l.apkPath, apkKb: null, dataKb: null, disabled: false, source });
  }
  return rows;
}

export function formatKb(kb: number | null | undefined): string {
  if (kb === null || kb === undefined || !Number.isFinite(kb)) return '—';
  if (kb >= 1048576) return `${(kb / 1048576).toFixed(1)} GB`;
  if (kb >= 1024) return `${(kb / 1024).toFixed(1)} MB`;
  return `${Math.round(kb)} KB`;
}

export const totalKb = (r: ManagedApp): number | null => (r.apkKb === null && r.dataKb === null ? null : (r.apkKb ?? 0) + (r.dataKb ?? 0));

const zhCollator = new Intl.Collator('zh-CN');

// "size": total descending, rows without sizes last, then package; "name": Chinese collation, then package.
export function sortRows(rows: ManagedApp[], order: 'size' | 'name'): ManagedApp[] {
  const byPkg = (a: ManagedApp, b: ManagedApp) => (a.pkg < b.pkg ? -1 : a.pkg > b.pkg ? 1 : 0);
  return [...rows].sort((a, b) => {
    if (order === 'name') return zhCollator.compare(a.name, b.name) || byPkg(a, b);
    const ta = totalKb(a);
    const tb = totalKb(b);
    if (ta !== tb) {
      if (ta === null) return 1;
      if (tb === null) return -1;
      return tb - ta;
    }
    return byPkg(a, b);
  });
}

export const filterRows = (rows: ManagedApp[], search: string): ManagedApp[] => {
  const q = search.trim().toLowerCase();
  return q ? rows.filter((r) => r.name.toLowerCase().includes(q) || r.pkg.toLowerCase().includes(q)) : rows;
};

export interface ShellResult {
  output: string;
  exitCode?: number | null;
}

// Judging an app command by what the device printed; a missing exit code is unknown, never success by itself.
export function judgeAppResult(r: ShellResult): { ok: true } | { ok: false; message: string } {
  const out = (r.output ?? '').trim();
  if (out.includes('Success') || /new state:\s*(disabled-user|enabled)/.test(out)) return { ok: true };
  if (['[ERROR]', 'Failure', 'error:', 'Error:'].some((m) => out.includes(m))) return { ok: false, message: out || '设备未返回原因' };
  if (typeof r.exitCode === 'number' && r.exitCode !== 0) return { ok: false, message: out || `命令退出码 ${r.exitCode}` };
  return { ok: false, message: out || '设备未返回可识别的结果' };
}

// "package:<pkg>" on a line of its own means the other instance has it.
export const hasPackage = (output: string, pkg: string): boolean => lines(output).some((l) => l === `package:${pkg}`);

export function friendlyAppError(e: unknown): string {
  const message = (e instanceof Error ? e.message : typeof e === 'string' ? e : '') || '操作失败';
  if (['Failed to fetch', 'NetworkError', 'Load failed'].some((m) => message.includes(m))) return `请求发不出去（确认云机在线、盒子可达）：${message}`;
  if (['timeout', 'timed out', '超时'].some((m) => message.toLowerCase().includes(m))) return `命令超时（设备可能正忙，可稍后重试）：${message}`;
  return message;
}

// App aliases as the store answers them: [alias, pkg] pairs or {alias, pkg} records.
export function aliasNames(raw: unknown): Map<string, string> {
  const names = new Map<string, string>();
  if (!Array.isArray(raw)) return names;
  for (const r of raw) {
    const [alias, pkg] = Array.isArray(r) ? r : r && typeof r === 'object' ? [(r as Record<string, unknown>).alias, (r as Record<string, unknown>).pkg] : [];
    if (typeof alias === 'string' && alias && typeof pkg === 'string' && pkg && !names.has(pkg)) names.set(pkg, alias);
  }
  return names;
}
