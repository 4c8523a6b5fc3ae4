// The boxes the console knows and the active one (the box part of the cloud store).
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { invoke, isDesktop } from '../../api/desktop';
import { setDefaultBox } from '../../api/sse';
import { readKey, writeKey } from '../persist';

export interface HostConfig {
  id: string;
  name: string;
  ip: string;
  port: number;
  deviceId?: string | null;
}

export const ACTIVE_HOST_KEY = 'cloud-active-host';
export const HOSTS_KEY = 'cloud-hosts';

// A placeholder box of early versions: id "default" and no hardware identity.
const isPlaceholder = (h: HostConfig) => h.id === 'default' && !h.deviceId;

function readLocalHosts(): HostConfig[] {
  try {
    const v = JSON.parse(readKey(HOSTS_KEY) || 'null');
    return Array.isArray(v) ? (v as HostConfig[]) : [];
  } catch {
    return [];
  }
}

// The console's list; on the first start the list the pages kept themselves moves into the console once.
export async function fetchHosts(): Promise<HostConfig[]> {
  if (!isDesktop()) return readLocalHosts().filter((h) => !isPlaceholder(h));
  const listed = (await invoke<HostConfig[]>('list_hosts')) ?? [];
  if (listed.length) {
    for (const h of listed.filter(isPlaceholder)) await invoke('delete_host', { id: h.id });
    return listed.filter((h) => !isPlaceholder(h));
  }
  const local = readLocalHosts();
  if (!local.length) return [];
  const keep = local.filter((h) => !isPlaceholder(h));
  for (const host of keep) await invoke('upsert_host', { host });
  writeKey(HOSTS_KEY, null);
  return keep;
}

export const useCloudStore = defineStore('cloud', () => {
  const hosts = ref<HostConfig[]>([]);
  const activeHostId = ref(readKey(ACTIVE_HOST_KEY) ?? '');
  const activeHost = computed(() => hosts.value.find((h) => h.id === activeHostId.value) ?? hosts.value[0] ?? null);
  const hostIp = computed(() => activeHost.value?.ip ?? '');

  setDefaultBox(() => (activeHost.value ? { ip: activeHost.value.ip, port: activeHost.value.port } : null));

  function repairActive() {
    if (hosts.value.some((h) => h.id === activeHostId.value)) return;
    activeHostId.value = hosts.value[0]?.id ?? '';
    if (activeHostId.value) writeKey(ACTIVE_HOST_KEY, activeHostId.value);
  }

  async function loadHosts() {
    hosts.value = await fetchHosts();
    repairActive();
  }

  // Saves first (boxes in order, then deletions); the list changes only when that worked.
  async function replaceHosts(list: HostConfig[]) {
    if (isDesktop()) {
      for (const host of list) await invoke('upsert_host', { host });
      const ids = new Set(list.map((h) => h.id));
      for (const old of hosts.value) if (!ids.has(old.id)) await invoke('delete_host', { id: old.id });
    } else {
      writeKey(HOSTS_KEY, JSON.stringify(list));
    }
    hosts.value = list;
    repairActive();
  }

  const removeHostById = (id: string) => replaceHosts(hosts.value.filter((h) => h.id !== id));

  function selectHost(id: string) {
    if (!hosts.value.some((h) => h.id === id)) return;
    activeHostId.value = id;
    writeKey(ACTIVE_HOST_KEY, id);
  }

  return { hosts, activeHostId, activeHost, hostIp, loadHosts, replaceHosts, removeHostById, selectHost };
});
