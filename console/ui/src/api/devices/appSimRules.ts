// Rules of the V2 simulated-app list: the catalogue pool and random fill, version codes from version names, the
// per-instance version jitter and the checks before a write.
import { random, shuffleInPlace, type Random } from '../../utils/randomSource';

export type CatalogueRegion = 'cn' | 'overseas';

export interface CatalogueApp {
  pkg: string;
  name: string;
  region: CatalogueRegion;
  category: string;
  versionName?: string;
  storeLabel?: string;
  unresolved?: boolean;
}

export interface Catalogue {
  meta: { generatedAt: string };
  apps: CatalogueApp[];
}

export interface SimEntry {
  pkg: string;
  label: string;
  versionCode: string;
  versionName: string;
}

export const SIM_ENTRY_LIMIT = 50;

// The catalogue's categories in the order the filter offers them, with their labels.
export const CATALOGUE_CATEGORIES: ReadonlyArray<{ key: string; label: string }> = [
  { key: 'social', label: '社交通讯' },
  { key: 'video', label: '短视频影音' },
  { key: 'shopping', label: '电商购物' },
  { key: 'life', label: '出行生活' },
  { key: 'utility', label: '工具效率' },
  { key: 'finance', label: '金融支付' },
  { key: 'game', label: '游戏' },
  { key: 'news', label: '资讯阅读' },
  { key: 'system', label: '系统组件' },
];

export const displayLabel = (a: CatalogueApp): string => a.storeLabel || a.name;
const isResolved = (a: CatalogueApp): boolean => !a.unresolved && !!a.versionName;

export function catalogueStats(c: Catalogue) {
  const resolved = c.apps.filter(isResolved).length;
  return {
    generatedAt: c.meta.generatedAt,
    total: c.apps.length,
    resolved,
    unresolved: c.apps.length - resolved,
    cn: c.apps.filter((a) => a.region === 'cn').length,
    overseas: c.apps.filter((a) => a.region === 'overseas').length,
  };
}

export function cataloguePool(c: Catalogue, region: CatalogueRegion | 'all', categories: string[], includeSystem: boolean): CatalogueApp[] {
  return c.apps.filter(
    (a) =>
      isResolved(a) &&
      (region === 'all' || a.region === region) &&
      (includeSystem || a.category !== 'system') &&
      (categories.length === 0 || categories.includes(a.category)),
  );
}

// Leading dotted numbers, each at least two digits, joined and cut to nine digits; 1 when none or not positive.
export function versionCodeFromName(versionName: string): number {
  const m = (versionName ?? '').trim().match(/^\d+(?:\.\d+)*/);
  if (!m) return 1;
  const digits = m[0].split('.').map((p) => p.padStart(2, '0')).join('').slice(0, 9);
  const n = Number(digits);
  return n > 0 ? n : 1;
}

export interface RandomFill {
  entries: SimEntry[];
  warning?: string;
}

export function randomFill(pool: CatalogueApp[], wanted: number, rng: Random = random): RandomFill {
  const count = Math.min(SIM_ENTRY_LIMIT, Math.max(1, Math.floor(wanted) || 1));
  if (!pool.length) return { entries: [], warning: '当前地区/分类下没有可用的应用（库里缺少版本数据）' };
  const picked = shuffleInPlace([...pool], rng).slice(0, count);
  const entries = picked.map((a) => ({
    pkg: a.pkg,
    label: displayLabel(a),
    versionCode: String(versionCodeFromName(a.versionName ?? '')),
    versionName: a.versionName ?? '',
  }));
  return pool.length < count ? { entries, warning: `当前条件可用 ${pool.length} 条，少于想要的 ${count} 条，已全部填入` } : { entries };
}

// A small version move for one instance: never across a major version, codes within ±0.5 %.
export function jitterEntry(e: SimEntry, rng: Random = random): SimEntry {
  const m = e.versionName.match(/^(\d+(?:\.\d+)*)(.*)$/s);
  let versionName = e.versionName;
  if (m) {
    const parts = m[1].split('.').map(Number);
    if (parts.length >= 2) {
      let idx = parts.length - 1;
      if (parts.length >= 3 && rng() < 0.4) idx = parts.length - 2;
      const sign = rng() < 0.75 ? 1 : -1;
      const step = 1 + Math.floor(rng() * 3);
      parts[idx] = Math.max(0, parts[idx] + sign * step);
      versionName = parts.join('.') + m[2];
    }
  }
  const typed = Number(e.versionCode);
  const base = /^\d+$/.test(e.versionCode.trim()) && typed > 0 ? typed : versionCodeFromName(e.versionName);
  let code = Math.max(1, Math.round(base * (1 + 0.01 * (rng() - 0.5))));
  if (code === base) code += 1;
  return { ...e, versionName, versionCode: String(code) };
}

const PKG_RE = /^[A-Za-z]\w*(\.\w+)+$/;

export const trimEntries = (entries: SimEntry[]): SimEntry[] =>
  entries.map((e) => ({ pkg: e.pkg.trim(), label: e.label.trim(), versionCode: e.versionCode.trim(), versionName: e.versionName.trim() }));

// The first problem of a list about to be written, or null.
export function checkSimEntries(entries: SimEntry[]): string | null {
  if (!entries.length) return '请至少填写一条模拟应用';
  if (entries.length > SIM_ENTRY_LIMIT) return `一次最多写入 ${SIM_ENTRY_LIMIT} 条`;
  const seen = new Set<string>();
  for (const [k, e] of trimEntries(entries).entries()) {
    const i = k + 1;
    if (!e.pkg) return `第 ${i} 条：请填写包名`;
    if (!PKG_RE.test(e.pkg)) return `第 ${i} 条：包名格式不正确（如 com.example.app）`;
    if (seen.has(e.pkg)) return `第 ${i} 条：包名 ${e.pkg} 重复`;
    seen.add(e.pkg);
    if (!e.label) return `第 ${i} 条：请填写应用名称`;
    if (!e.versionCode) return `第 ${i} 条：请填写版本号`;
    if (!/^\d+$/.test(e.versionCode)) return `第 ${i} 条：版本号需为数字（如 290000）`;
    if (!e.versionName) return `第 ${i} 条：请填写版本名称`;
  }
  return null;
}

// The stored last list: objects only, values as texts, all-empty entries dropped, at most 50.
export function readStoredEntries(raw: unknown): SimEntry[] {
  if (!Array.isArray(raw)) return [];
  const text = (v: unknown) => (v === null || v === undefined ? '' : String(v));
  return raw
    .filter((x): x is Record<string, unknown> => typeof x === 'object' && x !== null && !Array.isArray(x))
    .map((x) => ({ pkg: text(x.pkg), label: text(x.label), versionCode: text(x.versionCode), versionName: text(x.versionName) }))
    .filter((e) => e.pkg || e.label || e.versionCode || e.versionName)
    .slice(0, SIM_ENTRY_LIMIT);
}
