// City of an IP address from the map service's web interface, read into a result the dialog can show.
import { errorMessage } from '../errors';
import { type GeoRect, validLat, validLng } from './locationRules';

export interface IpLookupResult {
  ok: boolean;
  province: string;
  city: string;
  adcode: string;
  rectangle?: GeoRect;
  message?: string;
}

export const IP_LOOKUP_ERRORS: Record<string, string> = {
  USERKEY_PLAT_NOMATCH: '这个 Key 不是「Web 服务」类型——IP 定位要用 Web 服务 Key（和地图 Key 不是同一个，在同一应用里再添加一个即可）',
  INVALID_USER_KEY: 'Key 无效，或未正确绑定「Web 服务」平台',
  INVALID_USER_SCODE: '安全密钥校验失败（Web 服务 Key 不需要安全密钥，检查是不是混用了 JS API 的 Key）',
  DAILY_QUERY_OVER_LIMIT: '今日调用量已超配额（控制台可查用量）',
  ACCESS_TOO_FREQUENT: '请求过于频繁，稍后再试',
  SERVICE_NOT_AVAILABLE: '该服务暂不可用',
};

const fail = (message: string): IpLookupResult => ({ ok: false, province: '', city: '', adcode: '', message });

function text(v: unknown, listCounts = true): string {
  if (typeof v === 'string') return v.trim();
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  if (listCounts && Array.isArray(v)) {
    const first = v.find((x) => typeof x === 'string');
    return typeof first === 'string' ? first.trim() : '';
  }
  return '';
}

function corner(t: string): [number, number] | null {
  const parts = t.split(',');
  if (parts.length !== 2 || parts.some((p) => p.trim() === '')) return null;
  const lng = Number(parts[0]);
  const lat = Number(parts[1]);
  return validLng(lng) && validLat(lat) ? [lng, lat] : null;
}

// "lng,lat;lng,lat" (the first entry of a list) → the rectangle, or undefined.
export function parseRectangle(v: unknown): GeoRect | undefined {
  const t = text(v);
  const halves = t.split(';');
  if (halves.length !== 2) return undefined;
  const a = corner(halves[0]);
  const b = corner(halves[1]);
  if (!a || !b) return undefined;
  return { lngMin: Math.min(a[0], b[0]), latMin: Math.min(a[1], b[1]), lngMax: Math.max(a[0], b[0]), latMax: Math.max(a[1], b[1]) };
}

// The reply body of a lookup that came back with an HTTP status.
export function readIpLookupReply(status: number, body: string): IpLookupResult {
  if (status < 200 || status > 299) return fail(`IP 定位请求失败：HTTP ${status} ${body.slice(0, 80)}`);
  let r: Record<string, unknown>;
  try {
    const v = JSON.parse(body);
    r = typeof v === 'object' && v !== null && !Array.isArray(v) ? v : {};
  } catch (e) {
    return fail(`IP 定位请求失败：${errorMessage(e)}`);
  }
  if (text(r.status) !== '1') {
    const info = text(r.info);
    if (info && IP_LOOKUP_ERRORS[info]) return fail(`IP 定位失败：${IP_LOOKUP_ERRORS[info]}（${info}）`);
    return fail(`IP 定位失败：${info || text(r.infocode) || '未知原因'}`);
  }
  const province = text(r.province, false);
  const city = text(r.city);
  const adcode = text(r.adcode);
  if (!city && !province) return fail('没有解析出归属地（海外 IP 或非法 IP——高德 IP 定位仅支持国内 IPv4）');
  if (city === '局域网' || province === '局域网') return fail('该 IP 是局域网地址，无法定位（云机请先在「vpc代理」里设置代理）');
  const rectangle = parseRectangle(r.rectangle);
  return rectangle ? { ok: true, province, city, adcode, rectangle } : { ok: true, province, city, adcode };
}

export type Fetcher = (url: string, init: { cache: RequestCache }) => Promise<{ status: number; text(): Promise<string> }>;

export async function lookupIp(base: string, ip: string, webKey: string, fetcher: Fetcher): Promise<IpLookupResult> {
  if (!webKey.trim()) return fail('IP 定位需要「Web 服务」类型的 Key（与地图 Key 不是同一个，可在同一应用里再添加一个）');
  const url = `${base.replace(/\/+$/, '')}/v3/ip?${new URLSearchParams({ key: webKey.trim(), ip }).toString()}`;
  let res;
  let body;
  try {
    res = await fetcher(url, { cache: 'no-store' });
    body = await res.text();
  } catch (e) {
    return fail(`IP 定位请求失败：${errorMessage(e)}`);
  }
  return readIpLookupReply(res.status, body);
}
