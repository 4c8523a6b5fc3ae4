// Android version keys and texts: "and13", "13", "安卓 13".
export const DEFAULT_VERSIONS = [10, 11, 12, 13, 14, 15, 16, 17];

/** The number of a version key with an optional leading "and" (any case); 0 when it is not a number. */
export function parseAndroidVer(key: string | number | null | undefined): number {
  if (typeof key === 'number') return Number.isFinite(key) ? Math.trunc(key) : 0;
  const s = String(key ?? '').replace(/^and/i, '');
  if (!/^\s*[+-]?\d+/.test(s)) return 0;
  const n = parseInt(s, 10);
  return Number.isFinite(n) ? n : 0;
}

/** Versions 10 to 17 plus any version 1 to 99 in use, highest first. */
export function versionList(inUse: number[]): number[] {
  const set = new Set(DEFAULT_VERSIONS);
  for (const v of inUse) if (v >= 1 && v <= 99) set.add(v);
  return [...set].sort((a, b) => b - a);
}
