// Loading the box list, with the one-time move of the pages' own list ("cloud-hosts") into the console.
import { invoke, isDesktop } from '../../api/desktop';
import type { HostConfig } from '../../api/box/types';
import { readKey, writeKey } from '../../utils/persist';

export const HOSTS_KEY = 'cloud-hosts';

// A placeholder box of early versions: id "default" and no hardware identity.
export const isPlaceholder = (h: HostConfig): boolean => h.id === 'default' && !h.deviceId;

export function readLocalHosts(): HostConfig[] {
  try {
    const v = JSON.parse(readKey(HOSTS_KEY) || 'null');
    return Array.isArray(v) ? (v as HostConfig[]) : [];
  } catch {
    return [];
  }
}

// Every valid box is saved even when the console refuses another; the key goes only when all were saved,
// else it keeps the refused entries for a later start.
async function migrateLocalHosts(): Promise<HostConfig[]> {
  const keep = readLocalHosts().filter((h) => h && !isPlaceholder(h));
  if (!keep.length) return [];
  const saved: HostConfig[] = [];
  const refused: HostConfig[] = [];
  for (const host of keep) {
    try {
      await invoke('upsert_host', { host });
      saved.push(host);
    } catch {
      refused.push(host);
    }
  }
  writeKey(HOSTS_KEY, refused.length ? JSON.stringify(refused) : null);
  return saved;
}

export async function fetchHosts(): Promise<HostConfig[]> {
  if (!isDesktop()) return readLocalHosts().filter((h) => !isPlaceholder(h));
  const listed = (await invoke<HostConfig[]>('list_hosts')) ?? [];
  if (listed.length) {
    for (const h of listed.filter(isPlaceholder)) await invoke('delete_host', { id: h.id });
    return listed.filter((h) => !isPlaceholder(h));
  }
  return migrateLocalHosts();
}

// Box identity of a record: its `deviceId`, else the id when it was taken from a reported identity.
export function hostIdentity(h: HostConfig): string {
  if (h.deviceId) return h.deviceId;
  if (h.id === 'default' || h.id.includes(':')) return '';
  return h.id;
}
