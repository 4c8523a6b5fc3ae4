// Android images as the vendor lists them: versions, which images fit a box, labels, the version of an
// instance's image, and the cached list (memory and page storage).
import { invoke, isDesktop } from '../desktop';
import { readKey, writeKey } from '../../utils/persist';
import { now } from '../box/clock';

export interface Mirror {
  name: string;
  url: string;
  os_ver?: string;
  sys_ver?: string;
  sys_ver_des?: string;
  ttype?: string;
  ttype2?: string[] | string | null;
  is_test?: number | string | boolean;
  state?: string;
  [key: string]: unknown;
}

export interface MirrorQuery {
  deviceType?: string | null;
  osVer?: string | null;
  includeTest?: boolean;
}

export const FRESH_MS = 30 * 60 * 1000;
export const STALE_MS = 7 * 24 * 3600 * 1000;
export const KNOWN_VERSIONS = [10, 11, 12, 13, 14, 15, 16, 17];

export function versionOf(text: unknown): number {
  const t = String(text ?? '').trim().replace(/^and/i, '');
  if (!/^\d+$/.test(t)) return 0;
  return Number(t);
}

export const versionLabel = (v: number) => (v > 0 ? `安卓 ${v}` : '未标注版本');

// Known versions plus any other seen from 1 to 99, highest first.
export function versionList(images: Mirror[]): number[] {
  const set = new Set(KNOWN_VERSIONS);
  for (const m of images) {
    const v = versionOf(m.os_ver);
    if (v >= 1 && v <= 99) set.add(v);
  }
  return [...set].sort((a, b) => b - a);
}

export const normalizeModel = (code: unknown) =>
  String(code ?? '')
    .trim()
    .toLowerCase()
    .replace(/_v\d+$/, '');

export const isV3Image = (m: Mirror) => String(m.ttype ?? '').trim().toLowerCase().endsWith('_v3') || String(m.sys_ver ?? '').trim() === '5';

const extraModels = (m: Mirror): string[] => (Array.isArray(m.ttype2) ? m.ttype2 : typeof m.ttype2 === 'string' && m.ttype2 ? m.ttype2.split(',') : []).map(normalizeModel);

export function fitsBox(m: Mirror, boxModel: string | null | undefined): boolean {
  const box = normalizeModel(boxModel);
  if (!box) return true;
  const t = normalizeModel(m.ttype);
  if (box.startsWith('p1')) return t === 'p1';
  return t === 'q1' || t === box || extraModels(m).includes(box);
}

export const v3Fit = (images: Mirror[], boxModel: string | null | undefined) => images.filter((m) => isV3Image(m) && fitsBox(m, boxModel));
export const containerFit = (images: Mirror[], boxModel: string | null | undefined) => images.filter((m) => !isV3Image(m) && fitsBox(m, boxModel));

const isTest = (m: Mirror) => m.is_test === true || m.is_test === 1 || m.is_test === '1';
export const mirrorLabel = (m: Mirror) => `${m.name} (安卓 ${String(m.os_ver ?? '').replace(/^and/i, '')})` + (isTest(m) ? ' · 测试' : '');

// The Android version of an instance's image: by URL, else by image name found in its reference.
export function instanceImageVersion(image: string | undefined, images: Mirror[]): number {
  if (!image) return 0;
  const exact = images.find((m) => m.url === image);
  if (exact) return versionOf(exact.os_ver);
  const ref = image.toLowerCase();
  for (const m of images) {
    const key = String(m.name ?? '').trim().toLowerCase().replace(/-v[\d.]+$/, '');
    if (key && ref.includes(key)) return versionOf(m.os_ver);
  }
  return 0;
}

export function versionSummary(versions: number[]): { version: number; mixed: boolean; unknown: number } {
  const known = new Set(versions.filter((v) => v > 0));
  return { version: known.size === 1 ? [...known][0] : 0, mixed: known.size > 1, unknown: versions.filter((v) => !(v > 0)).length };
}

// --- the cached list -------------------------------------------------------------------------------------
interface CacheEntry {
  at: number;
  list: Mirror[];
}
const memory = new Map<string, CacheEntry>();
const inflight = new Map<string, Promise<Mirror[]>>();

const cacheKey = (q: MirrorQuery) => 'mirrors:android:v2:' + JSON.stringify([String(q.deviceType ?? '').trim(), String(q.osVer ?? '').trim(), q.includeTest ?? true]);

function readEntry(key: string): CacheEntry | null {
  const m = memory.get(key);
  if (m) return m;
  try {
    const v = JSON.parse(readKey(key) || 'null');
    if (v && typeof v.at === 'number' && Array.isArray(v.list)) return v as CacheEntry;
  } catch {
    // unreadable: no entry
  }
  return null;
}

function fetchList(q: MirrorQuery): Promise<Mirror[]> {
  const key = cacheKey(q);
  const pending = inflight.get(key);
  if (pending) return pending;
  const run = (async () => {
    if (!isDesktop()) throw new Error('镜像核心列表仅支持桌面端调用');
    const list = (await invoke<Mirror[]>('list_android_mirrors', { deviceType: q.deviceType ?? null, osVer: q.osVer ?? null, includeTest: q.includeTest ?? true })) ?? [];
    const entry = { at: now(), list };
    memory.set(key, entry);
    writeKey(key, JSON.stringify(entry));
    return list;
  })().finally(() => inflight.delete(key));
  inflight.set(key, run);
  return run;
}

export async function listMirrors(q: MirrorQuery = {}): Promise<Mirror[]> {
  const entry = readEntry(cacheKey(q));
  if (!entry) return fetchList(q);
  const age = now() - entry.at;
  if (age < FRESH_MS) return entry.list;
  if (age < STALE_MS) {
    fetchList(q).catch(() => undefined);
    return entry.list;
  }
  try {
    return await fetchList(q);
  } catch {
    return entry.list;
  }
}

export function warmMirrors(q: MirrorQuery = {}): void {
  fetchList(q).catch(() => undefined);
}

export function clearMirrorMemory(): void {
  memory.clear();
  inflight.clear();
}
