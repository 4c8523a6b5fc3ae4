// Pack summaries and the version check of a pack row.
export interface PackManifest {
  entries?: number;
  topLevel?: string[];
  unpackedBytes?: number;
  hasProps?: boolean;
  hasFingerprint?: boolean;
  model?: string;
  androidVer?: number;
}

const UNITS = ['B', 'KB', 'MB', 'GB'];

/** Sizes in B, KB, MB, GB (steps of 1024), one decimal dropped when whole; anything not positive is "0 B". */
export function formatSize(bytes: number | null | undefined): string {
  if (typeof bytes !== 'number' || !(bytes > 0)) return '0 B';
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  if (u === 0) return `${Math.round(v)} B`;
  const r = Math.round(v * 10) / 10;
  return `${Number.isInteger(r) ? r.toFixed(0) : r.toFixed(1)} ${UNITS[u]}`;
}

export function packSummary(size: number | null | undefined, manifest: PackManifest | null | undefined): string {
  const s = typeof size === 'number' && size > 0 ? formatSize(size) : '未知大小';
  return typeof manifest?.entries === 'number' ? `${s} · ${manifest.entries} 条目` : s;
}

export function manifestRows(m: PackManifest | null | undefined): [string, string][] {
  const features = [m?.hasProps ? '含 props' : '', m?.hasFingerprint ? '含指纹数据' : ''].filter(Boolean);
  return [
    ['条目数', `${m?.entries ?? 0} 个文件 · 解压后 ${formatSize(m?.unpackedBytes)}`],
    ['顶层文件', m?.topLevel?.length ? m.topLevel.join(' · ') : '—'],
    ['解析机型', m?.model || '未能解析'],
    ['内容特征', features.length ? features.join(' · ') : '无'],
  ];
}

/** A version as a number: a number above 0 and below 99 (truncated), or the first one- or two-digit run of a text. */
export function readVersion(v: unknown): number {
  if (typeof v === 'number') return v > 0 && v < 99 ? Math.trunc(v) : 0;
  const m = /\d{1,2}/.exec(String(v ?? ''));
  return m ? Number(m[0]) : 0;
}

/** The note of a pack row after its version was chosen. */
export function versionChoiceNote(chosen: unknown, current: unknown): string {
  const b = readVersion(chosen);
  const a = readVersion(current);
  if (!b) return '请先选择该包对应的安卓版本';
  if (!a) return `包内未解析出版本,按所选 安卓 ${b} 入库`;
  if (a !== b) return `包内解析出的版本是 安卓 ${a},与所选的 安卓 ${b} 不一致 —— 机型包整包套用,套错版本会写坏机器`;
  return `与包内解析出的版本一致（安卓 ${b}）`;
}
