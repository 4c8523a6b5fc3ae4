// Points on the map: validity, typed coordinates, spreading several instances around one point, and random points
// inside a city's rectangle.
import { random, type Random } from '../../utils/randomSource';

export interface GeoPoint {
  lat: number;
  lng: number;
}

export interface GeoRect {
  lngMin: number;
  latMin: number;
  lngMax: number;
  latMax: number;
}

export const DEFAULT_POINT: GeoPoint = { lat: 39.90872, lng: 116.39746 };

export const COMMON_CITIES: readonly { name: string; lat: number; lng: number }[] = [
  { name: '北京', lat: 39.9042, lng: 116.4074 },
  { name: '上海', lat: 31.2304, lng: 121.4737 },
  { name: '广州', lat: 23.1291, lng: 113.2644 },
  { name: '深圳', lat: 22.5431, lng: 114.0579 },
  { name: '杭州', lat: 30.2741, lng: 120.1551 },
  { name: '成都', lat: 30.5723, lng: 104.0665 },
  { name: '武汉', lat: 30.5928, lng: 114.3055 },
  { name: '西安', lat: 34.3416, lng: 108.9398 },
  { name: '重庆', lat: 29.563, lng: 106.5516 },
  { name: '长沙', lat: 28.2282, lng: 112.9388 },
];

export const SPREAD_RADII: readonly { label: string; meters: number }[] = [
  { label: '300m', meters: 300 },
  { label: '1km', meters: 1000 },
  { label: '3km', meters: 3000 },
];
export const DEFAULT_SPREAD_METERS = 1000;

const METERS_PER_DEGREE = 111320;

export const validLat = (v: number): boolean => Number.isFinite(v) && v >= -90 && v <= 90;
export const validLng = (v: number): boolean => Number.isFinite(v) && v >= -180 && v <= 180;
export const validPoint = (p: GeoPoint | null | undefined): p is GeoPoint => !!p && validLat(p.lat) && validLng(p.lng);

// A typed coordinate: trimmed, a whole number text, in range; otherwise null.
export function parseCoordinate(text: string, axis: 'lat' | 'lng'): number | null {
  const t = (text ?? '').trim();
  if (!t || !/^[+-]?(\d+(\.\d*)?|\.\d+)$/.test(t)) return null;
  const v = Number(t);
  return (axis === 'lat' ? validLat(v) : validLng(v)) ? v : null;
}

export const formatCoordinate = (v: number): string => v.toFixed(6);
export const formatPoint = (p: GeoPoint): string => `${formatCoordinate(p.lat)}, ${formatCoordinate(p.lng)}`;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// Uniform over the disc's area: r = R√u, θ = 2πv.
export function spreadPoint(p: GeoPoint, radiusMeters: number, rng: Random = random): GeoPoint {
  if (!(radiusMeters > 0) || !validPoint(p)) return p;
  const r = radiusMeters * Math.sqrt(rng());
  const theta = 2 * Math.PI * rng();
  const lat = p.lat + (r * Math.cos(theta)) / METERS_PER_DEGREE;
  const cosLat = Math.cos((p.lat * Math.PI) / 180);
  const lng = Math.abs(cosLat) < 1e-6 ? p.lng : p.lng + (r * Math.sin(theta)) / (METERS_PER_DEGREE * cosLat);
  return { lat: clamp(lat, -90, 90), lng: clamp(lng, -180, 180) };
}

export const randomPointInRect = (r: GeoRect, rng: Random = random): GeoPoint => ({
  lat: r.latMin + (r.latMax - r.latMin) * rng(),
  lng: r.lngMin + (r.lngMax - r.lngMin) * rng(),
});

// One point per target: the point itself, or each its own spread point when spreading applies.
export function targetPoints(p: GeoPoint, count: number, offsetMeters: number, rng: Random = random): GeoPoint[] {
  const spread = count > 1 && offsetMeters > 0;
  return Array.from({ length: count }, () => (spread ? spreadPoint(p, offsetMeters, rng) : p));
}

// Great-circle distance, for checks.
export function distanceMeters(a: GeoPoint, b: GeoPoint): number {
  const rad = Math.PI / 180;
  const dLat = (b.lat - a.lat) * rad;
  const dLng = (b.lng - a.lng) * rad;
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(a.lat * rad) * Math.cos(b.lat * rad) * Math.sin(dLng / 2) ** 2;
  return 2 * 6371008.8 * Math.asin(Math.sqrt(h));
}

// "****" and the last four characters; "****" alone for four characters or fewer.
export const maskKey = (key: string): string => (key.length <= 4 ? '****' : `****${key.slice(-4)}`);
