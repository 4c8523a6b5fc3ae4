// What the editor derives from a profile's JSON: the custom-content check, the brand / model / Android version
// read from its environment list, and the split of a stored profile into what an instance receives.
import { checkJson, printNode, treeOf, type JsonCheck } from './payloadJson';
import type { Node } from 'jsonc-parser';

export const NOT_AN_OBJECT = '顶层需要是一个 JSON 对象（cmd=15 的 custom)';

/** Null when the text can be saved as a V2 profile, else the reason. */
export function customContentError(text: string): string | null {
  const c = checkJson(text);
  if (!c.ok) return c.error?.message || 'JSON 语法错误';
  if (!c.isObject) return NOT_AN_OBJECT;
  if (!c.keyCount) return '对象里至少要有一个键';
  return null;
}

export interface DerivedMeta {
  brand?: string;
  model?: string;
  androidVer?: number;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const IGNORED = new Set(['id', 'name', 'value', 'description']);

function envList(obj: Record<string, unknown>): unknown[] {
  const candidates = [obj.env, isRecord(obj.dev_data) ? obj.dev_data.env : undefined, isRecord(obj.devData) ? obj.devData.env : undefined];
  return (candidates.find((c) => Array.isArray(c)) as unknown[] | undefined) ?? [];
}

// Each environment entry as (property names, value): every carried name that contains a ".".
function envEntries(obj: Record<string, unknown>): { names: string[]; value: string }[] {
  const out: { names: string[]; value: string }[] = [];
  for (const e of envList(obj)) {
    if (!isRecord(e) || typeof e.value !== 'string' || !e.value.trim()) continue;
    const raw: unknown[] = [e.description, ...Object.keys(e).filter((k) => !IGNORED.has(k)), e.name];
    const names = raw.filter((n): n is string => typeof n === 'string').map((n) => n.trim().toLowerCase()).filter((n) => n.includes('.'));
    if (names.length) out.push({ names, value: e.value });
  }
  return out;
}

function lookup(entries: { names: string[]; value: string }[], wanted: string[]): string | undefined {
  for (const w of wanted) {
    for (const e of entries) {
      if (e.names.some((n) => n === w || n.endsWith('.' + w) || n === 'ro.' + w)) return e.value.trim();
    }
  }
  return undefined;
}

/** Brand, model and Android version named in the profile's environment list; absent ones are left out. */
export function deriveMeta(text: string): DerivedMeta {
  return metaOf(checkJson(text));
}

/** The same from a text already checked (no second parse). */
export function metaOf(c: JsonCheck): DerivedMeta {
  if (!c.ok || !c.isObject) return {};
  const entries = envEntries(c.value as Record<string, unknown>);
  const out: DerivedMeta = {};
  const brand = lookup(entries, ['ro.product.brand', 'ro.product.manufacturer']);
  const model = lookup(entries, ['ro.product.marketname']) ?? lookup(entries, ['ro.product.model']);
  const ver = lookup(entries, ['ro.build.version.release', 'ro.build.version.release_or_codename']);
  if (brand) out.brand = brand;
  if (model) out.model = model;
  const n = ver === undefined ? NaN : parseInt(ver, 10);
  if (n > 0) out.androidVer = n;
  return out;
}

export const IDENTITY_KEYS = ['androidId', 'serialno', 'imei', 'imsi', 'iccid', 'oaid', 'aaid', 'vaid', 'btaddr', 'btname', 'wifiMac', 'wifiName'] as const;
export const DEVICE_DATA_KEYS = ['env', 'sensors', 'cpuinfo', 'systemapps'] as const;
export const REPORTED_KEYS = ['contacts', 'smsList', 'smsStats', 'callLog', 'url_params', 'collect_timestamp', 'uptime'] as const;

export interface ProfileSplit {
  custom: string;
  devData?: string;
  summary: { customCount: number; devDataKeys: string[]; skippedKeys: string[]; empty: boolean };
}

/**
 * The part of a stored profile an instance receives: identity fields (serialno sent as seriesNum) as 2-space
 * JSON, device data as compact JSON copied from the source text. A text that is no object is passed on trimmed.
 */
export function splitProfile(text: string): ProfileSplit {
  const c = checkJson(text);
  const tree = c.ok && c.isObject ? treeOf(text) : undefined;
  if (!tree) {
    const custom = text.trim();
    return { custom, summary: { customCount: 0, devDataKeys: [], skippedKeys: [], empty: !custom } };
  }
  const obj = c.value as Record<string, unknown>;
  const identity: Record<string, string> = {};
  const textOf = (k: string) => (typeof obj[k] === 'string' && (obj[k] as string).trim() ? (obj[k] as string).trim() : undefined);
  for (const k of IDENTITY_KEYS) {
    const v = textOf(k) ?? (k === 'serialno' ? textOf('seriesNum') : undefined);
    if (v !== undefined) identity[k === 'serialno' ? 'seriesNum' : k] = v;
  }
  const nodes = new Map<string, Node>();
  for (const prop of tree.children ?? []) {
    const [k, v] = prop.children ?? [];
    if (k && v) nodes.set(k.value as string, v);
  }
  const devDataKeys = DEVICE_DATA_KEYS.filter((k) => nodes.has(k) && nodes.get(k)?.type !== 'null');
  const devData = devDataKeys.length
    ? `{${devDataKeys.map((k) => `${JSON.stringify(k)}:${printNode(text, nodes.get(k) as Node, null)}`).join(',')}}`
    : undefined;
  const customCount = Object.keys(identity).length;
  return {
    custom: customCount ? JSON.stringify(identity, null, 2) : '',
    devData,
    summary: {
      customCount,
      devDataKeys: [...devDataKeys],
      skippedKeys: REPORTED_KEYS.filter((k) => k in obj),
      empty: !customCount && !devDataKeys.length,
    },
  };
}
