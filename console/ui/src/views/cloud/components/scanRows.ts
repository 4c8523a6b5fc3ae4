// What a box scan found, judged against the configured boxes, and how a found box enters the box list.
import type { HostConfig } from '../../../api/box/types';

export interface ScanHit {
  ip: string;
  port: number;
  device_id?: string | null;
  model?: string;
  version?: string;
  hwaddr?: string;
  cpuload?: string;
  cputemp?: string | number | null;
  memtotal?: string;
  memuse?: string;
  mmctotal?: string;
  mmcuse?: string;
}

export type RowStatus = 'new' | 'moved' | 'configured' | 'adopt' | 'conflict';

export interface ScanRow extends ScanHit {
  status: RowStatus;
  oldIp?: string;
  oldPort?: number;
  existingName?: string;
}

export const isActionable = (r: ScanRow): boolean => r.status === 'new' || r.status === 'moved' || r.status === 'adopt';

const sameAddress = (h: { ip: string; port: number | string }, ip: string, port: number | string) =>
  h.ip === ip && Number(h.port) === Number(port);

export function classifyRows(hits: ScanHit[], hosts: HostConfig[]): ScanRow[] {
  const counts = new Map<string, number>();
  for (const r of hits) if (r.device_id) counts.set(r.device_id, (counts.get(r.device_id) ?? 0) + 1);
  const seen = new Set<string>();
  return hits.map((hit): ScanRow => {
    const id = hit.device_id || '';
    const repeats = !!id && (counts.get(id) ?? 0) > 1;
    const byId = id ? hosts.find((h) => h.id === id) : undefined;
    if (byId) {
      if (!sameAddress(byId, hit.ip, hit.port) && !repeats) return { ...hit, status: 'moved', oldIp: byId.ip, oldPort: Number(byId.port) };
      return { ...hit, status: 'configured' };
    }
    const atAddress = hosts.find((h) => sameAddress(h, hit.ip, hit.port));
    if (atAddress) {
      if (!atAddress.deviceId && id) return { ...hit, status: 'adopt', existingName: atAddress.name };
      return { ...hit, status: 'configured' };
    }
    if (repeats && seen.has(id)) return { ...hit, status: 'conflict' };
    if (id) seen.add(id);
    return { ...hit, status: 'new' };
  });
}

export type MergeKind = 'added' | 'updated' | 'adopted';

export interface MergeResult {
  list: HostConfig[];
  hostId: string;
  kind: MergeKind;
  // The message key of the outcome and its values.
  message: { key: string; values: Record<string, string> };
  // A box whose id changed: [old, new].
  moved: [string, string] | null;
}

export const lastPart = (ip: string): string => {
  const parts = ip.split('.');
  return parts[parts.length - 1] || ip;
};

export const defaultBoxName = (ip: string): string => '盒子-' + lastPart(ip);

export function mergeRow(list: HostConfig[], row: ScanHit): MergeResult {
  const id = row.device_id || '';
  const port = Number(row.port);
  const byId = id ? list.find((h) => h.id === id) : undefined;
  if (byId) {
    const next = list
      .filter((h) => h.id === byId.id || !sameAddress(h, row.ip, port))
      .map((h) => (h.id === byId.id ? { ...h, ip: row.ip, port, deviceId: h.deviceId || id } : h));
    return { list: next, hostId: byId.id, kind: 'updated', message: { key: 'onboarding.scan.ipUpdated', values: { ip: row.ip } }, moved: null };
  }
  const atAddress = list.find((h) => sameAddress(h, row.ip, port));
  if (atAddress) {
    const newId = id || atAddress.id;
    const adopted = !atAddress.deviceId && !!id;
    const next = list.map((h) => (h === atAddress ? { ...h, id: newId, ip: row.ip, port, deviceId: id || h.deviceId || null } : h));
    return {
      list: next,
      hostId: newId,
      kind: adopted ? 'adopted' : 'updated',
      message: adopted
        ? { key: 'onboarding.scan.adopted', values: { name: atAddress.name } }
        : { key: 'onboarding.scan.configUpdated', values: { ip: row.ip } },
      moved: newId !== atAddress.id ? [atAddress.id, newId] : null,
    };
  }
  const host: HostConfig = { id: id || `${row.ip}:${port}`, name: defaultBoxName(row.ip), ip: row.ip, port, deviceId: id || null };
  return { list: [...list, host], hostId: host.id, kind: 'added', message: { key: 'onboarding.scan.added', values: { ip: row.ip } }, moved: null };
}

export interface BatchResult {
  list: HostConfig[];
  moves: Record<string, string>;
  counts: Record<MergeKind, number>;
  firstHostId: string;
  firstAddedId: string;
}

export function mergeBatch(list: HostConfig[], rows: ScanHit[]): BatchResult {
  const counts: Record<MergeKind, number> = { added: 0, updated: 0, adopted: 0 };
  const moves: Record<string, string> = {};
  let current = list;
  let firstHostId = '';
  let firstAddedId = '';
  for (const row of rows) {
    const r = mergeRow(current, row);
    current = r.list;
    counts[r.kind] += 1;
    if (r.moved) moves[r.moved[0]] = r.moved[1];
    if (!firstHostId) firstHostId = r.hostId;
    if (r.kind === 'added' && !firstAddedId) firstAddedId = r.hostId;
  }
  return { list: current, moves, counts, firstHostId, firstAddedId };
}

// The /24 network of a dotted IPv4 text, or "".
export function net24(ip: string | null | undefined): string {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(ip ?? ''));
  if (!m || m.slice(1).some((p) => Number(p) > 255)) return '';
  return `${m[1]}.${m[2]}.${m[3]}.0/24`;
}

export interface LocalNetwork {
  preferred: { ip: string; cidr: string } | null;
  alternatives: { ip: string; cidr: string }[];
}

export function subnetChoices(hosts: HostConfig[], net: LocalNetwork | null): { subnet: string; others: string[] } {
  const boxNets = hosts.map((h) => net24(h.ip)).filter(Boolean);
  const subnet = boxNets[0] || net?.preferred?.cidr || '';
  const others: string[] = [];
  for (const n of [...boxNets, net?.preferred?.cidr ?? '', ...(net?.alternatives ?? []).map((a) => a.cidr)]) {
    if (n && n !== subnet && !others.includes(n)) others.push(n);
  }
  return { subnet, others };
}

// The manual form's format check: four dot-separated groups of one to three digits (the console checks ranges).
export const looksLikeIpv4 = (ip: string): boolean => /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(ip);
