// Per-box health records and the failure back-off that keeps periodic calls away from a dead box.
import { reactive, toRaw } from 'vue';
import { BoxTransportError } from '../errors';
import { now } from './clock';

export type BoxHealthStatus = 'unknown' | 'online' | 'offline';

export interface BoxHealth {
  status: BoxHealthStatus;
  checking: boolean;
  checkedAt: number;
  successAt: number;
  lastFailureAt: number;
  error: string;
  latencyMs: number | null;
  consecutiveFails: number;
}

export interface BackoffEntry {
  until: number;
  error: string;
  count: number;
}

const FAIL_WINDOW_MS = 60000;
const BACKOFF_FIRST_MS = 20000;
const BACKOFF_MAX_MS = 120000;

export const healthRecords = reactive(new Map<string, BoxHealth>());
export const backoffEntries = reactive(new Map<string, BackoffEntry>());

const blank = (): BoxHealth => ({
  status: 'unknown',
  checking: false,
  checkedAt: 0,
  successAt: 0,
  lastFailureAt: 0,
  error: '',
  latencyMs: null,
  consecutiveFails: 0,
});

export function healthOf(hostId: string): BoxHealth {
  let rec = healthRecords.get(hostId);
  if (!rec) {
    healthRecords.set(hostId, blank());
    rec = healthRecords.get(hostId)!;
  }
  return rec;
}

// Every answered box call lands here, lists many times a second: fields that keep their value are compared on
// the plain record and left unwritten, so the store does no work for them; what changes is written through it.
export function markBoxOnline(hostId: string, latencyMs?: number): void {
  if (!hostId) return;
  const rec = healthOf(hostId);
  const plain = toRaw(rec);
  const t = now();
  if (plain.status !== 'online') rec.status = 'online';
  rec.checkedAt = t;
  rec.successAt = t;
  if (plain.error !== '') rec.error = '';
  if (plain.consecutiveFails !== 0) rec.consecutiveFails = 0;
  if (plain.lastFailureAt !== 0) rec.lastFailureAt = 0;
  if (typeof latencyMs === 'number' && Number.isFinite(latencyMs)) rec.latencyMs = Math.max(0, Math.round(latencyMs));
  if (toRaw(backoffEntries).has(hostId)) backoffEntries.delete(hostId);
}

// One isolated failure leaves the status alone; two within a minute (or a forced one) take the box offline.
export function markBoxFailure(hostId: string, text: string, force = false): void {
  if (!hostId) return;
  const rec = healthOf(hostId);
  const t = now();
  rec.checkedAt = t;
  rec.error = text;
  rec.latencyMs = null;
  rec.consecutiveFails = rec.lastFailureAt && t - rec.lastFailureAt <= FAIL_WINDOW_MS ? rec.consecutiveFails + 1 : 1;
  rec.lastFailureAt = t;
  if (force || rec.consecutiveFails >= 2) rec.status = 'offline';
}

export function backoffDelay(count: number): number {
  return Math.min(BACKOFF_FIRST_MS * 2 ** (count - 1), BACKOFF_MAX_MS);
}

export function stepBackoff(hostId: string, text: string): BackoffEntry {
  const count = (backoffEntries.get(hostId)?.count ?? 0) + 1;
  const entry = { until: now() + backoffDelay(count), error: text, count };
  backoffEntries.set(hostId, entry);
  return entry;
}

// The back-off entry while it still holds the box off, else null.
export function activeBackoff(hostId: string): BackoffEntry | null {
  const entry = backoffEntries.get(hostId);
  return entry && entry.until > now() ? entry : null;
}

const messageOf = (e: unknown): string => {
  const m = e instanceof Error ? e.message : typeof e === 'string' ? e : '';
  return m || '连接失败';
};

// Hosts whose back-off has run out and whose one retry is on its way: other periodic callers wait for its
// outcome, so a down box gets one request per back-off step however many pollers ask.
const retrying = new Set<string>();

// Wraps a periodic call to one box: skipped during its back-off unless forced.
export async function guardedBoxCall<T>(hostId: string, call: () => Promise<T>, force = false): Promise<T> {
  let retry = false;
  if (!force) {
    const entry = backoffEntries.get(hostId);
    if (entry && (entry.until > now() || retrying.has(hostId))) throw new Error(entry.error);
    if (entry) {
      retrying.add(hostId);
      retry = true;
    }
  }
  const started = now();
  try {
    const result = await call();
    markBoxOnline(hostId);
    return result;
  } catch (e) {
    const text = messageOf(e);
    stepBackoff(hostId, text);
    if (e instanceof BoxTransportError || (e as { boxTransport?: boolean })?.boxTransport) {
      // A box request already counted this failure: take the box offline without counting it twice.
      const rec = healthRecords.get(hostId);
      if (rec && rec.lastFailureAt >= started && rec.lastFailureAt > 0) rec.status = 'offline';
      else markBoxFailure(hostId, text, true);
    }
    throw e;
  } finally {
    if (retry) retrying.delete(hostId);
  }
}

export function pruneHealth(ids: Iterable<string>): void {
  const keep = new Set(ids);
  for (const id of [...healthRecords.keys()]) if (!keep.has(id)) healthRecords.delete(id);
  pruneBackoff(keep);
}

export function pruneBackoff(ids: Iterable<string>): void {
  const keep = new Set(ids);
  for (const id of [...backoffEntries.keys()]) if (!keep.has(id)) backoffEntries.delete(id);
}

export function resetBoxHealth(): void {
  healthRecords.clear();
  backoffEntries.clear();
  retrying.clear();
}
