// Names for backups and restores: the backup file name and batch prefix checks, the automatic names, the
// restore base of a package, machine names for several slots, free names, and the restore duration estimate.
// Letters and digits here are ASCII only: the box's names allow nothing else.
import { sourceInstanceName, stripPackageExtension } from './packages';

export type NameIssue = 'empty' | 'too-long' | 'charset' | 'reserved';

export const NAME_ISSUE_TEXT: Record<NameIssue, string> = {
  empty: '备份名称不能为空',
  'too-long': '备份名称不能超过 64 个字符',
  charset: '只能包含字母、数字、点、下划线和连字符',
  reserved: '这个名称不合法',
};

const PREFIX_ISSUE_TEXT: Record<NameIssue, string> = {
  empty: '备份名称不能为空',
  'too-long': '备份名称不能超过 64 个字符',
  charset: '备份名称只能包含字母、数字、点、下划线和连字符',
  reserved: '备份名称不合法',
};

export function backupNameIssue(raw: string): NameIssue | null {
  const name = raw.trim();
  if (!name) return 'empty';
  if (name.length > 64) return 'too-long';
  if (!/^[A-Za-z0-9._-]+$/.test(name)) return 'charset';
  if (name === '.' || name === '..') return 'reserved';
  return null;
}

// Names "<prefix>-<instance>" of a batch (repeats get "-2", "-3", …); an empty prefix means automatic names.
export function batchNames(prefixRaw: string, instanceNames: string[]): { names: string[] | null; problem: string | null } {
  const prefix = prefixRaw.trim();
  if (!prefix) return { names: null, problem: null };
  const issue = backupNameIssue(prefix);
  if (issue) return { names: null, problem: PREFIX_ISSUE_TEXT[issue] };
  const seen = new Map<string, number>();
  const names = instanceNames.map((n) => {
    const base = `${prefix}-${n}`;
    const count = (seen.get(base) ?? 0) + 1;
    seen.set(base, count);
    return count === 1 ? base : `${base}-${count}`;
  });
  const long = names.find((n) => n.length > 64);
  if (long) return { names: null, problem: `「${long}」超过 64 个字符，请缩短前缀` };
  return { names, problem: null };
}

const pad2 = (n: number) => String(n).padStart(2, '0');

export function automaticBackupName(instance: string, now: Date, random: number = Math.random()): string {
  const stamp = `${now.getFullYear()}${pad2(now.getMonth() + 1)}${pad2(now.getDate())}${pad2(now.getHours())}`;
  const tail = Math.floor(random * 36 ** 6)
    .toString(36)
    .padStart(6, '0')
    .slice(-6);
  return `${instance}-${stamp}-${tail}`;
}

function cleanName(raw: string, max: number): string {
  return raw
    .replace(/[^A-Za-z0-9_-]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, max);
}

export function restoreBase(packageName: string): string {
  const base = cleanName(sourceInstanceName(packageName) ?? stripPackageExtension(packageName), 37);
  return base || 'restore';
}

export const cleanMachineName = (raw: string): string => cleanName(raw, 40);

// One slot: the typed name or none (the package's own name); several: automatic or line by line.
export function plannedNames(
  slots: number,
  opts: { mode: 'auto' | 'custom'; baseInput: string; customText: string; singleName: string; packageName: string },
): (string | undefined)[] {
  if (slots <= 0) return [];
  if (slots === 1) {
    const one = cleanMachineName(opts.singleName.split(/\r?\n/)[0] ?? '');
    return [one || undefined];
  }
  const base = cleanMachineName(opts.baseInput) || restoreBase(opts.packageName);
  const auto = (i: number) => `${base}-${i + 1}`;
  if (opts.mode === 'auto') return Array.from({ length: slots }, (_, i) => auto(i));
  const lines = opts.customText.split(/\r?\n/);
  const out: string[] = [];
  for (let i = 0; i < slots; i++) {
    const wanted = cleanMachineName(lines[i] ?? '') || auto(i);
    out.push(out.includes(wanted) ? freeName(wanted, new Set(out)) : wanted);
  }
  return out;
}

// Lines beyond the slots (blank trailing lines ignored).
export function customOverflow(customText: string, slots: number): number {
  const lines = customText.split(/\r?\n/);
  while (lines.length && !lines[lines.length - 1].trim()) lines.pop();
  return Math.max(0, lines.length - slots);
}

export function freeName(name: string, taken: Set<string>): string {
  for (let n = 1; ; n++) if (!taken.has(`${name}-${n}`)) return `${name}-${n}`;
}

// Milliseconds a restore of this many bytes takes, roughly; null for an unknown (0-byte) package.
export function restoreEstimateMs(bytes: number): number | null {
  if (!(bytes > 0)) return null;
  return Math.max(15000, Math.round((bytes / 353737113.6) * 13700));
}

// Name conflicts the box reports when a restore's machine name is taken.
export const isNameConflict = (text: string): boolean =>
  /容器名已存在|容器名称已存在|名称已存在|名字已存在|already exists/i.test(text);

// How many of the first `slots` lines name a machine (after cleaning), and how many lines are beyond them.
export function customNameStat(customText: string, slots: number): { named: number; overflow: number } {
  const lines = customText.split(/\r?\n/).slice(0, slots);
  return { named: lines.filter((l) => cleanMachineName(l)).length, overflow: customOverflow(customText, slots) };
}
