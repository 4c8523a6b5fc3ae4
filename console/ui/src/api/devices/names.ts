// The users' names (aliases) and remarks of instances, kept by the console (by the page outside it).
import { invoke, isDesktop } from '../desktop';
import { readKey, writeKey } from '../../utils/persist';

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

// One kind of per-instance text (alias or remark): its console commands and its browser-mode key.
function textStore<K extends 'name' | 'remark'>(kind: 'alias' | 'remark', plural: string, field: K, key: string, emptyText: string) {
  type Entry = { containerId: string; updatedAt: string } & Record<K, string>;
  return {
    async list(): Promise<Entry[]> {
      if (!isDesktop()) return readList<Entry>(key);
      return (await invoke<Entry[]>(`list_device_${plural}`)) ?? [];
    },
    async set(containerId: string, value: string): Promise<Entry> {
      const id = checkId(containerId);
      const trimmed = String(value ?? '').trim();
      if (!trimmed) throw new Error(emptyText);
      if (!isDesktop()) return putLocal(key, { containerId: id, [field]: trimmed, updatedAt: new Date().toISOString() } as Entry);
      return invoke<Entry>(`set_device_${kind}`, { containerId: id, [field]: trimmed });
    },
    async remove(containerId: string): Promise<void> {
      if (!isDesktop()) return dropLocal(key, containerId);
      await invoke(`delete_device_${kind}`, { containerId });
    },
  };
}

const aliases = textStore('alias', 'aliases', 'name', ALIASES_KEY, '名称不能为空');
const remarks = textStore('remark', 'remarks', 'remark', REMARKS_KEY, '备注不能为空');

export const listDeviceAliases = (): Promise<AliasEntry[]> => aliases.list();
export const setDeviceAlias = (containerId: string, name: string): Promise<AliasEntry> => aliases.set(containerId, name);
export const deleteDeviceAlias = (containerId: string): Promise<void> => aliases.remove(containerId);
export const listDeviceRemarks = (): Promise<RemarkEntry[]> => remarks.list();
export const setDeviceRemark = (containerId: string, remark: string): Promise<RemarkEntry> => remarks.set(containerId, remark);
export const deleteDeviceRemark = (containerId: string): Promise<void> => remarks.remove(containerId);
