// Seats of the configured boxes as the vendor reports them: slot counts by box model, seat rows, seat keys,
// order targets and the numbers the renewal page shows. Pure, so the page and the badges agree.
import type { BoxDeviceInfo } from '../../../api/box/family';
import type { HostConfig } from '../../../api/box/types';

export interface QlmSeatReport {
  state: number;
  extime: string;
  utime: number;
}

export interface QlmBoxReport {
  rabbet: string;
  snum?: string;
  notes?: string;
  seats: Record<string, QlmSeatReport>;
  error?: string | null;
}

export type SeatKind = 'empty' | 'normal' | 'expiring' | 'expired';
export const SEAT_KINDS: SeatKind[] = ['empty', 'normal', 'expiring', 'expired'];

export interface Seat {
  slot: number;
  key: string;
  kind: SeatKind;
  state: number;
  extime: string;
  utime: number;
  permanent: boolean;
  daysLeft: number | null;
}

export interface SeatStats {
  total: number;
  normal: number;
  expiring: number;
  expired: number;
  empty: number;
}

export interface BoxProbe {
  deviceId: string;
  slotCount: number;
  at: number;
}

export interface BoxRow {
  hostId: string;
  hostName: string;
  ip: string;
  deviceId: string;
  slotCount: number;
  seats: Seat[];
  stats: SeatStats;
  error: string;
  unsynced: boolean;
}

export interface OrderTarget {
  rabbet: string;
  seats: string[];
}

export const DEFAULT_SLOTS = 12;
const MODEL = /^([a-z]+\d[a-z0-9]*)/i;
const VERSION_MODEL = /-([a-z]+\d[a-z0-9]*)-/i;

type ModelInfo = Pick<BoxDeviceInfo, 'model' | 'version'> & { rk182x?: unknown; houmoM50?: unknown };

export function modelNameOf(info: ModelInfo | null | undefined): string {
  const model = typeof info?.model === 'string' ? MODEL.exec(info.model) : null;
  if (model) return model[1].toUpperCase();
  const version = typeof info?.version === 'string' ? VERSION_MODEL.exec(info.version) : null;
  if (version) return version[1].toUpperCase();
  if (info?.rk182x === 'y') return 'RK182X';
  if (info?.houmoM50 === 'y') return 'HoumoM50';
  return '';
}

export const slotCountOfModel = (name: string): number => (/^p1/i.test(name) ? 24 : DEFAULT_SLOTS);

// The hardware id a configured box already carries: its device id, none for the placeholder or an address-like id.
export function configuredBoxId(host: Pick<HostConfig, 'id' | 'deviceId'>): string {
  if (host.deviceId) return host.deviceId;
  if (host.id === 'default' || host.id.includes(':')) return '';
  return host.id;
}

export const seatKey = (hostId: string, slot: number): string => `${hostId}#${slot}`;

export function parseSeatKey(key: string): { hostId: string; slot: number } | null {
  const at = key.lastIndexOf('#');
  if (at <= 0) return null;
  const tail = key.slice(at + 1);
  if (!/^\d+$/.test(tail)) return null;
  const slot = Number(tail);
  if (!Number.isSafeInteger(slot) || slot < 1) return null;
  return { hostId: key.slice(0, at), slot };
}

const KIND_OF_STATE: Record<number, SeatKind> = { 0: 'normal', 1: 'expiring', 2: 'expired' };

function reportedSeat(key: string, slot: number, r: QlmSeatReport): Seat {
  const extime = typeof r.extime === 'string' ? r.extime : '';
  const utime = typeof r.utime === 'number' && Number.isFinite(r.utime) ? r.utime : 0;
  const year = Number.parseInt(extime.slice(0, 4), 10);
  const permanent = Number.isFinite(year) && year >= 2100;
  return {
    slot,
    key,
    kind: KIND_OF_STATE[r.state] ?? 'empty',
    state: r.state,
    extime,
    utime,
    permanent,
    daysLeft: permanent ? null : utime > 0 ? Math.ceil(utime / 86400) : 0,
  };
}

const emptySeat = (key: string, slot: number): Seat => ({
  slot,
  key,
  kind: 'empty',
  state: -1,
  extime: '',
  utime: 0,
  permanent: false,
  daysLeft: 0,
});

function highestSlot(report: QlmBoxReport | undefined): number {
  let top = 0;
  for (const k of Object.keys(report?.seats ?? {})) if (/^\d+$/.test(k)) top = Math.max(top, Number(k));
  return top;
}

export function buildSeats(hostId: string, probeSlots: number, report: QlmBoxReport | undefined): Seat[] {
  const count = Math.max(Math.max(1, Math.floor(probeSlots) || 0), highestSlot(report));
  const seats: Seat[] = [];
  for (let slot = 1; slot <= count; slot += 1) {
    const key = seatKey(hostId, slot);
    const r = report?.seats?.[String(slot)];
    seats.push(r ? reportedSeat(key, slot, r) : emptySeat(key, slot));
  }
  return seats;
}

export const emptyStats = (): SeatStats => ({ total: 0, normal: 0, expiring: 0, expired: 0, empty: 0 });

export function statsOf(seats: Seat[]): SeatStats {
  const s = emptyStats();
  for (const seat of seats) {
    s.total += 1;
    s[seat.kind] += 1;
  }
  return s;
}

export function sumStats(rows: { stats: SeatStats }[]): SeatStats {
  const s = emptyStats();
  for (const r of rows) for (const k of Object.keys(s) as (keyof SeatStats)[]) s[k] += r.stats[k];
  return s;
}

export function buildBoxRow(host: HostConfig, probe: BoxProbe | undefined, reports: QlmBoxReport[]): BoxRow {
  const deviceId = probe?.deviceId || configuredBoxId(host);
  const report = deviceId ? reports.find((r) => r.rabbet === deviceId) : undefined;
  const probeSlots = probe?.slotCount ?? DEFAULT_SLOTS;
  const seats = buildSeats(host.id, probeSlots, report);
  return {
    hostId: host.id,
    hostName: host.name,
    ip: host.ip,
    deviceId,
    slotCount: Math.max(probeSlots, seats.length),
    seats,
    stats: statsOf(seats),
    error: report?.error ?? '',
    unsynced: !deviceId,
  };
}

// Seat keys to order targets: slots grouped by hardware id, without repeats; `mapped` counts the keys that found one.
export function targetsOf(keys: Iterable<string>, rows: BoxRow[]): { targets: OrderTarget[]; mapped: number } {
  const byHost = new Map(rows.map((r) => [r.hostId, r]));
  const grouped = new Map<string, Set<string>>();
  let mapped = 0;
  for (const key of keys) {
    const k = parseSeatKey(key);
    const row = k ? byHost.get(k.hostId) : undefined;
    if (!k || !row?.deviceId) continue;
    mapped += 1;
    const set = grouped.get(row.deviceId) ?? new Set<string>();
    set.add(String(k.slot));
    grouped.set(row.deviceId, set);
  }
  return { targets: [...grouped].map(([rabbet, seats]) => ({ rabbet, seats: [...seats] })), mapped };
}

// A price in yuan as whole fen: digits, optionally a point and digits (cut to two); null when it does not read.
export function priceFen(price: unknown): number | null {
  const m = /^(\d+)(?:\.(\d*))?$/.exec(String(price ?? '').trim());
  if (!m) return null;
  return Number(m[1]) * 100 + Number((m[2] ?? '').slice(0, 2).padEnd(2, '0'));
}

export function totalYuan(price: unknown, seats: number): string {
  const fen = priceFen(price);
  if (fen === null) return '-';
  const total = fen * seats;
  return `${Math.floor(total / 100)}.${String(total % 100).padStart(2, '0')}`;
}

// The report error as a row shows it: the part after the second "|" of a coded text, else the whole text.
export function boxErrorText(error: string): string {
  const parts = error.split('|');
  return parts.length >= 3 ? parts.slice(2).join('|') : error;
}

export function tokenDaysLeft(expireAtMs: number | null | undefined, now: number): number | null {
  if (typeof expireAtMs !== 'number' || !Number.isFinite(expireAtMs) || expireAtMs <= 0) return null;
  return Math.max(0, Math.ceil((expireAtMs - now) / 86_400_000));
}
