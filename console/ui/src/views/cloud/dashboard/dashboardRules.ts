// What the dashboard derives from its box entries: states, load levels, filters, sorting and the texts that
// depend on numbers. Pure, so the page only draws.
import type { BoxDeviceInfo } from '../../../api/box/family';
import type { HostConfig } from '../../../api/box/types';
import type { Instance } from '../../../api/devices/instance';
import type { SlotState } from '../../../api/devices/slotRules';

export interface VersionInfo {
  currentVersion: number;
  latestVersion: number;
}

export interface BoxEntry {
  host: HostConfig;
  info: BoxDeviceInfo | null;
  version: VersionInfo | null;
  phones: Instance[];
  running: number;
  total: number;
  error: string | null;
  pending: boolean;
}

export type EntryState = 'checking' | 'online' | 'offline';
export type StateFilter = 'all' | 'online' | 'offline' | 'outdated';
export type SortMode = 'default' | 'attention' | 'cpu' | 'memory';
export type Level = 'danger' | 'warning' | 'normal';

export const LEVEL_COLORS: Record<Level, string> = { danger: '#ef4444', warning: '#f59e0b', normal: '#10b981' };

export const emptyEntry = (host: HostConfig): BoxEntry => ({ host, info: null, version: null, phones: [], running: 0, total: 0, error: null, pending: true });

export const entryState = (e: BoxEntry): EntryState => (e.pending ? 'checking' : e.error ? 'offline' : 'online');
export const isOutdated = (e: BoxEntry): boolean =>
  entryState(e) === 'online' && !!e.version && Number(e.version.currentVersion) < Number(e.version.latestVersion);

export const usageLevel = (p: number): Level => (p >= 85 ? 'danger' : p >= 60 ? 'warning' : 'normal');
export const tempLevel = usageLevel;

const num = (v: unknown): number => (v === null || v === undefined || v === '' ? NaN : Number(v));

export function cpuPercent(info: BoxDeviceInfo | null | undefined): number {
  const n = num(String(info?.cpuload ?? '').replace('%', '').trim());
  return Number.isFinite(n) ? Math.min(100, Math.max(0, Math.round(n))) : 0;
}

function fraction(used: unknown, total: unknown): number {
  const u = num(used);
  const t = num(total);
  if (!Number.isFinite(u) || !Number.isFinite(t) || t <= 0) return 0;
  return Math.min(100, Math.round((u / t) * 100));
}

export const memPercent = (info: BoxDeviceInfo | null | undefined): number => fraction(info?.memuse, info?.memtotal);
export const diskPercent = (info: BoxDeviceInfo | null | undefined): number => fraction(info?.mmcuse, info?.mmctotal);

// "<used> / <total> GiB" from MB values.
export function gibPair(used: unknown, total: unknown): string {
  const g = (v: unknown) => (Number.isFinite(num(v)) ? (num(v) / 1024).toFixed(1) : '-');
  return `${g(used)} / ${g(total)} GiB`;
}

export function uptimeText(sysuptime: unknown): string {
  const s = parseFloat(String(sysuptime ?? ''));
  if (!Number.isFinite(s) || s < 0) return '-';
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  return d > 0 ? `${d}天${h}小时` : `${h}小时`;
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
export function sizeText(bytes: unknown): string {
  let n = num(bytes);
  if (!Number.isFinite(n) || n < 0) return '-';
  let u = 0;
  while (n >= 1024 && u < UNITS.length - 1) {
    n /= 1024;
    u += 1;
  }
  return u >= 2 ? `${n.toFixed(1)} ${UNITS[u]}` : `${Math.round(n)} ${UNITS[u]}`;
}

export function matchesSearch(e: BoxEntry, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return e.host.name.toLowerCase().includes(q) || e.host.ip.toLowerCase().includes(q);
}

export function matchesFilter(e: BoxEntry, f: StateFilter): boolean {
  if (f === 'outdated') return isOutdated(e);
  return f === 'all' || entryState(e) === f;
}

export const filterCounts = (entries: readonly BoxEntry[]): Record<StateFilter, number> => ({
  all: entries.length,
  online: entries.filter((e) => matchesFilter(e, 'online')).length,
  offline: entries.filter((e) => matchesFilter(e, 'offline')).length,
  outdated: entries.filter(isOutdated).length,
});

function score(e: BoxEntry, sort: SortMode): number {
  if (e.pending) return -2;
  if (sort === 'attention') return e.error ? 2 : isOutdated(e) ? 1 : 0;
  if (e.error || !e.info) return -1;
  if (sort === 'cpu') {
    const n = num(String(e.info.cpuload ?? '').replace('%', ''));
    return Number.isFinite(n) ? n : -1;
  }
  const u = num(e.info.memuse);
  const t = num(e.info.memtotal);
  return Number.isFinite(u) && Number.isFinite(t) && t > 0 ? u / t : -1;
}

export function shownEntries(entries: readonly BoxEntry[], query: string, filter: StateFilter, sort: SortMode): BoxEntry[] {
  const shown = entries.filter((e) => matchesSearch(e, query) && matchesFilter(e, filter));
  if (sort === 'default') return shown;
  // A stable sort keeps box order among equal scores.
  return shown.map((e, i) => ({ e, i, s: score(e, sort) })).sort((a, b) => b.s - a.s || a.i - b.i).map((x) => x.e);
}

export function summaryLine(entries: readonly BoxEntry[]): string {
  const online = entries.filter((e) => entryState(e) === 'online').length;
  const offline = entries.filter((e) => entryState(e) === 'offline').length;
  return `在线 ${online} 台` + (offline ? ` · 离线 ${offline} 台` : '');
}

export function slotTooltip(s: SlotState): string {
  if (s.state === 'empty') return `${s.index} 号坑：空闲`;
  if (s.state === 'occupied') return `${s.index} 号坑：已停止 ${s.stoppedCount} 台`;
  return `${s.index} 号坑：运行中 ${s.runningNames.join('、')}` + (s.stoppedCount ? `，备用 ${s.stoppedCount} 台` : '');
}

export function removeConfirmText(names: readonly string[]): string {
  const head = names.slice(0, 5).join('、') + (names.length > 5 ? ` 等 ${names.length} 台` : '');
  return `确认删除 ${head}？容器数据将一并清除，不可恢复。`;
}

export const upgradeListText = (entries: readonly BoxEntry[]): string =>
  entries.map((e) => `${e.host.name}（${e.version?.currentVersion} → ${e.version?.latestVersion}）`).join('、');

export const conflictLine = (c: { target: Instance; occupier: Instance }): string =>
  `「${c.occupier.name}」正在 ${c.occupier.indexNum} 号坑运行，开机「${c.target.name}」需先关闭它。`;

export const boxFailedName = (h: HostConfig): string => `${h.name}（${h.ip}）`;
