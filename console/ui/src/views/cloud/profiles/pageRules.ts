// The profiles page's own rules: buckets and their labels, the sort choice, the row texts.
import { parseAndroidVer } from '../../../api/profiles/androidVersion';
import { packSummary } from '../../../api/profiles/packMeta';
import { checkJson } from '../../../api/profiles/payloadJson';
import type { ProfileRecord } from '../../../api/profiles/realProfile';

export interface Bucket {
  key: string;
  label: string;
  count: number;
  indent?: boolean;
}

export function bucketLabel(key: string): string {
  const fixed: Record<string, string> = { all: '全部', v2_param: 'V2 参数', v3_pack: 'V3 机型包', unused: '未使用过', recent7: '近 7 天用过' };
  if (fixed[key]) return fixed[key];
  if (key.startsWith('tag:')) return key.slice(4);
  const n = parseAndroidVer(key);
  return n > 0 ? `安卓 ${n}` : key;
}

/** The bucket list from the counts; without any version counted, Android 17 down to 10 at 0. */
export function bucketList(stats: { key: string; count: number }[]): Bucket[] {
  const count = (key: string) => stats.find((s) => s.key === key)?.count ?? 0;
  const versions = stats.filter((s) => /^and\d+$/i.test(s.key) && parseAndroidVer(s.key) > 0).map((s) => parseAndroidVer(s.key));
  const shown = versions.length ? [...new Set(versions)].sort((a, b) => b - a) : [17, 16, 15, 14, 13, 12, 11, 10];
  const b = (key: string, indent = false): Bucket => ({ key, label: bucketLabel(key), count: count(key), ...(indent ? { indent } : {}) });
  return [b('all'), b('v2_param'), b('v3_pack'), ...shown.map((v) => b(`and${v}`, true)), b('unused'), b('recent7')];
}

export type SortKey = 'useCount' | 'lastUsedAt' | 'createdAt' | 'name';
export const SORTS: { key: SortKey; label: string }[] = [
  { key: 'useCount', label: '使用次数' },
  { key: 'lastUsedAt', label: '最近使用' },
  { key: 'createdAt', label: '创建时间' },
  { key: 'name', label: '名称' },
];

/** Choosing a sort key: its default direction, or the other direction when it is chosen again. */
export function chooseSort(current: { sort: SortKey; dir: 'asc' | 'desc' }, key: SortKey): { sort: SortKey; dir: 'asc' | 'desc' } {
  if (key === current.sort) return { sort: key, dir: current.dir === 'asc' ? 'desc' : 'asc' };
  return { sort: key, dir: key === 'name' ? 'asc' : 'desc' };
}

export const sourceLabel = (s: string | null | undefined): string => ({ pasted: '粘贴', imported: '导入', captured: '采集' })[s ?? ''] ?? '手工';

export const generatedKeys = (r: ProfileRecord): string[] => Object.entries(r.fieldSources ?? {}).filter(([, v]) => v === 'generated').map(([k]) => k);

/** The line under a row's name. */
export function rowLine(r: ProfileRecord): string {
  if (r.kind === 'v3_pack') return packSummary(r.packSize, r.packManifest);
  const c = checkJson(r.customJson ?? '');
  return ` JSON · ${c.ok && c.isObject ? c.keyCount : 0} 键${r.devdataJson ? ' + 环境数据' : ''}`;
}

export interface RowTexts {
  line: string;
  // How many keys were generated (V2 profiles only).
  generated: number;
}

/** The texts of a table row that come from reading its JSON. */
export const rowTexts = (r: ProfileRecord): RowTexts => ({ line: rowLine(r), generated: r.kind === 'v2_param' ? generatedKeys(r).length : 0 });

/** `lastUsedAt` as month, day, hours and minutes. */
export const shortTime = (t: string | null | undefined): string => (t ? t.replace('T', ' ').slice(5, 16) : '—');

export function shortFingerprint(f: string): string {
  return f.length > 16 ? `${f.slice(0, 8)}…${f.slice(-4)}` : f;
}

export function emptyText(keyword: string, bucket: string): string {
  if (keyword) return '没有匹配的参数';
  if (bucket === 'all') return '参数库还是空的';
  return `「${bucketLabel(bucket)}」下还没有参数`;
}
