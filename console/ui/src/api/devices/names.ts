// The users' names (aliases) and remarks of instances, kept by the console (by the page outside it).
import { invoke, isDesktop } from '../desktop';
import { readKey, writeKey } from '../../store/persist';

export interface AliasEntry {
  containerId: string;
  name: string;
  updatedAt: string;
}

export interface RemarkEntry {
  containerId: string;
  remark: string;
  updatedAt: string;
}

const ALIASES_KEY = 'device-aliases';
const REMARKS_KEY = 'device-remarks';

function readList<T>(key: string): T[] {
  try {
    const v = JSON.parse(readKey(key) || '[]');
    return Array.isArray(v) ? (v as T[]) : [];
  } catch {
    return [];
  }
}

function checkId(containerId: string): string {
  const id = String(containerId ?? '').trim();
  if (!id) throw new Error('containerId 不能为空');
  return id;
}

// A browser-mode list in local storage: the newest entry first.
function putLocal<T extends { containerId: string }>(key: string, entry: T): T {
  const rest = readList<T>(key).filter((e) => e.containerId !== entry.containerId);
  writeKey(key, JSON.stringify([entry, ...rest]));
  return entry;
}

function dropLocal(key: string, containerId: string): void {
  writeKey(key, JSON.stringify(readList<{ containerId: string }>(key).filter((e) => e.containerId !== containerId)));
}

export async function listDeviceAliases(): Promise<AliasEntry[]> {
  if (!isDesktop()) return readList<AliasEntry>(ALIASES_KEY);
  return (await invoke<AliasEntry[]>('list_device_aliases')) ?? [];
}

export async function setDeviceAlias(containerId: string, name: string): Promise<AliasEntry> {
  const id = checkId(containerId);
  const trimmed = String(name ?? '').trim();
  if (!trimmed) throw new Error('名称不能为空');
  if (!isDesktop()) return putLocal(ALIASES_KEY, { containerId: id, name: trimmed, updatedAt: new Date().toISOString() });
  return invoke<AliasEntry>('set_device_alias', { containerId: id, name: trimmed });
}

export async function deleteDeviceAlias(containerId: string): Promise<void> {
  if (!isDesktop()) return dropLocal(ALIASES_KEY, containerId);
  await invoke('delete_device_alias', { containerId });
}

export async function listDeviceRemarks(): Promise<RemarkEntry[]> {
  if (!isDesktop()) return readList<RemarkEntry>(REMARKS_KEY);
  return (await invoke<RemarkEntry[]>('list_device_remarks')) ?? [];
}

export async function setDeviceRemark(containerId: string, remark: string): Promise<RemarkEntry> {
  const id = checkId(containerId);
  const trimmed = String(remark ?? '').trim();
  if (!trimmed) throw new Error('备注不能为空');
  if (!isDesktop()) return putLocal(REMARKS_KEY, { containerId: id, remark: trimmed, updatedAt: new Date().toISOString() });
  return invoke<RemarkEntry>('set_device_remark', { containerId: id, remark: trimmed });
}

export async function deleteDeviceRemark(containerId: string): Promise<void> {
  if (!isDesktop()) return dropLocal(REMARKS_KEY, containerId);
  await invoke('delete_device_remark', { containerId });
}
