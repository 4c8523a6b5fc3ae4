// The interface's picture of the fleet: boxes, the active box, every box's instances, names, remarks and the
// proxy line per slot; refreshed by polling while a page wants it.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef, watch } from 'vue';
import { invoke, isDesktop } from '../../api/desktop';
import { boxApi } from '../../api/box/boxApi';
import { activeBackoff, guardedBoxCall, pruneBackoff } from '../../api/box/health';
import { LIST_POLL_TIMEOUT_MS, registerActiveBox } from '../../api/box/request';
import type { HostConfig } from '../../api/box/types';
import type { Instance } from '../../api/devices/instance';
import { slotKey } from '../../api/devices/instance';
import { listDeviceAliases, listDeviceRemarks } from '../../api/devices/names';
import { listSlotStates, setSlotUseIp } from '../../api/devices/slotStates';
import { readKey, writeKey } from '../../utils/persist';
import { fetchHosts, HOSTS_KEY } from './hostList';
import { keepEqualMap, keepEqualRecords } from './sameRecords';

export type { HostConfig };
export { fetchHosts, HOSTS_KEY };

export interface HostGroup {
  host: HostConfig;
  devices: Instance[];
  error: string | null;
}

export type OpenMode = 'window' | 'dialog';

export const ACTIVE_HOST_KEY = 'cloud-active-host';
export const OPEN_MODE_KEY = 'cloud-stream-open-mode';
const HIDDEN_POLL_MS = 10000;

const errorText = (e: unknown): string => (e instanceof Error ? e.message : typeof e === 'string' ? e : '') || '连接失败';

export const useCloudStore = defineStore('cloud', () => {
  const hosts = ref<HostConfig[]>([]);
  const activeHostId = ref(readKey(ACTIVE_HOST_KEY) ?? '');
  const activeHost = computed(() => hosts.value.find((h) => h.id === activeHostId.value) ?? hosts.value[0] ?? null);
  const hostIp = computed(() => activeHost.value?.ip ?? '');
  // Groups are replaced as a whole on every answer; the instance records inside are not made deeply reactive.
  const hostGroups = shallowRef<HostGroup[]>([]);
  const phones = shallowRef<Instance[]>([]);
  // The maps too are replaced as a whole (and kept when an answer equals them), never changed in place.
  const aliasMap = shallowRef<Record<string, string>>({});
  const remarkMap = shallowRef<Record<string, string>>({});
  const slotUseIpMap = shallowRef<Record<string, string>>({});
  const loading = ref(false);
  const sidebarLoading = ref(false);
  const pollInterval = ref(2000);
  const polling = ref(false);
  const pageHidden = ref(typeof document !== 'undefined' && document.visibilityState === 'hidden');
  // The devices page lives in its own tab: while another tab shows, it counts as hidden just as a hidden document.
  const tabHidden = ref(false);
  const hidden = computed(() => pageHidden.value || tabHidden.value);
  const effectivePollInterval = computed(() => (hidden.value ? Math.max(pollInterval.value, HIDDEN_POLL_MS) : pollInterval.value));
  const openMode = ref<OpenMode>(readKey(OPEN_MODE_KEY) === 'window' ? 'window' : 'dialog');
  // Boxes whose id changed when a scan completed them: old id → new id, for pages that key slots by box id.
  const hostIdMoves = ref<Record<string, string>>({});

  watch(openMode, (m) => writeKey(OPEN_MODE_KEY, m));
  registerActiveBox(() => activeHost.value);

  function repairActive() {
    if (hosts.value.some((h) => h.id === activeHostId.value)) return;
    activeHostId.value = hosts.value[0]?.id ?? '';
    if (activeHostId.value) writeKey(ACTIVE_HOST_KEY, activeHostId.value);
  }

  async function loadHosts() {
    hosts.value = await fetchHosts();
    repairActive();
  }

  // Saves run one at a time: each works from the list its predecessor left, so side-by-side calls (a batch
  // removal) neither bring back nor lose each other's boxes.
  let saving: Promise<unknown> = Promise.resolve();

  async function save(list: HostConfig[], moves: Record<string, string>) {
    if (isDesktop()) {
      for (const host of list) await invoke('upsert_host', { host });
      const ids = new Set(list.map((h) => h.id));
      for (const old of hosts.value) if (!ids.has(old.id)) await invoke('delete_host', { id: old.id });
    } else {
      writeKey(HOSTS_KEY, JSON.stringify(list));
    }
    hosts.value = list;
    const moved = Object.entries(moves).filter(([from, to]) => from !== to);
    if (moved.length) {
      hostIdMoves.value = { ...hostIdMoves.value, ...Object.fromEntries(moved) };
      const to = moves[activeHostId.value];
      if (to && list.some((h) => h.id === to)) {
        activeHostId.value = to;
        writeKey(ACTIVE_HOST_KEY, to);
      }
    }
    repairActive();
  }

  function replaceHosts(list: HostConfig[] | ((current: HostConfig[]) => HostConfig[]), moves: Record<string, string> = {}) {
    const turn = saving.then(() => save(typeof list === 'function' ? list(hosts.value) : list, moves));
    saving = turn.catch(() => undefined);
    return turn;
  }

  const removeHostById = (id: string) => replaceHosts((current) => current.filter((h) => h.id !== id));

  // Pages that key slots by box id take the recorded moves once (and apply them before pruning).
  function takeHostIdMoves(): Record<string, string> {
    const out = hostIdMoves.value;
    hostIdMoves.value = {};
    return out;
  }

  function selectHost(id: string) {
    if (!hosts.value.some((h) => h.id === id)) return;
    activeHostId.value = id;
    writeKey(ACTIVE_HOST_KEY, id);
  }

  const listOf = (host: HostConfig, force = false) =>
    guardedBoxCall(host.id, () => boxApi.list<Instance>(host, { timeoutMs: LIST_POLL_TIMEOUT_MS }), force);

  async function refresh() {
    const host = activeHost.value;
    if (!host) return;
    loading.value = true;
    try {
      const reply = await listOf(host);
      if (activeHost.value?.id === host.id) phones.value = keepEqualRecords(phones.value, reply?.list ?? []);
    } catch {
      // the box's group shows its failure; the list stays as it was
    } finally {
      loading.value = false;
    }
  }

  let sidebarRound = 0;
  async function refreshSidebar(force = false) {
    const boxes = hosts.value;
    const round = ++sidebarRound;
    sidebarLoading.value = true;
    // Boxes still waiting keep their previous group; each answer replaces its own.
    const groups = new Map<string, HostGroup>();
    for (const g of hostGroups.value) groups.set(g.host.id, g);
    const publish = () => {
      if (round !== sidebarRound) return;
      const out: HostGroup[] = [];
      for (const h of boxes) {
        const g = groups.get(h.id);
        if (g) out.push(g.host === h ? g : { ...g, host: h });
      }
      hostGroups.value = out;
    };
    await Promise.all(
      boxes.map(async (host) => {
        let group: HostGroup;
        const held = force ? null : activeBackoff(host.id);
        if (held) group = { host, devices: [], error: held.error };
        else {
          try {
            const reply = await listOf(host, force);
            const shown = groups.get(host.id);
            const devices = keepEqualRecords(shown?.devices ?? [], reply?.list ?? []);
            // Nothing changed: the wall is not told.
            if (shown && shown.host === host && shown.devices === devices && shown.error === null) return;
            group = { host, devices, error: null };
          } catch (e) {
            group = { host, devices: [], error: errorText(e) };
          }
        }
        groups.set(host.id, group);
        publish();
      }),
    );
    // Unchanged answers publish nothing: the box list itself may still have changed meanwhile.
    if (hostGroups.value.length !== boxes.length || hostGroups.value.some((g, i) => g.host !== boxes[i])) publish();
    if (round === sidebarRound) {
      pruneBackoff(hosts.value.map((h) => h.id));
      sidebarLoading.value = false;
    }
  }

  const refreshAll = () => Promise.all([refresh(), refreshSidebar()]).then(() => undefined);

  async function loadAliases() {
    try {
      const list = await listDeviceAliases();
      aliasMap.value = keepEqualMap(aliasMap.value, Object.fromEntries(list.map((e) => [e.containerId, e.name])));
    } catch {
      // unchanged
    }
  }

  async function loadRemarks() {
    try {
      const list = await listDeviceRemarks();
      remarkMap.value = keepEqualMap(remarkMap.value, Object.fromEntries(list.map((e) => [e.containerId, e.remark])));
    } catch {
      // unchanged
    }
  }

  async function loadSlotStates() {
    const boxes = hosts.value;
    if (!boxes.length) {
      slotUseIpMap.value = keepEqualMap(slotUseIpMap.value, {});
      return;
    }
    const parts = await Promise.all(
      boxes.map(async (h) => {
        try {
          const states = await listSlotStates(h.ip);
          return states.filter((s) => s.useIp).map((s) => [slotKey(h.id, s.indexNum), String(s.useIp)] as const);
        } catch {
          return [];
        }
      }),
    );
    slotUseIpMap.value = keepEqualMap(slotUseIpMap.value, Object.fromEntries(parts.flat()));
  }

  async function clearSlotUseIp(boxId: string, indexNum: number, containerName: string) {
    const box = hosts.value.find((h) => h.id === boxId);
    if (!box?.ip) return;
    await setSlotUseIp(box.ip, indexNum, containerName, null);
  }

  async function warmUpTargets() {
    try {
      if (!hosts.value.length) await loadHosts();
      if (!Object.keys(aliasMap.value).length) await loadAliases();
      if (!Object.keys(remarkMap.value).length) await loadRemarks();
      await refreshSidebar();
    } catch {
      // pages draw what they have
    }
  }

  let timer: ReturnType<typeof setInterval> | null = null;
  function arm() {
    if (timer) clearInterval(timer);
    timer = setInterval(() => void refreshAll(), effectivePollInterval.value);
  }

  // A change of what shows restarts the timer at the new rate; showing again refreshes at once.
  function rearm() {
    if (!polling.value) return;
    arm();
    if (!hidden.value) void refreshAll();
  }

  function onVisibility() {
    pageHidden.value = document.visibilityState === 'hidden';
    rearm();
  }
  if (typeof document !== 'undefined') document.addEventListener('visibilitychange', onVisibility);

  // The polling page's tab was shown (false) or another tab took its place (true).
  function setTabHidden(v: boolean) {
    if (tabHidden.value === v) return;
    tabHidden.value = v;
    rearm();
  }

  function startPolling() {
    stopPolling();
    polling.value = true;
    arm();
  }

  function stopPolling() {
    if (timer) clearInterval(timer);
    timer = null;
    polling.value = false;
  }

  watch(pollInterval, () => {
    if (polling.value) arm();
  });

  return {
    hosts,
    activeHostId,
    activeHost,
    hostIp,
    hostGroups,
    phones,
    aliasMap,
    remarkMap,
    slotUseIpMap,
    loading,
    sidebarLoading,
    pollInterval,
    polling,
    pageHidden,
    tabHidden,
    effectivePollInterval,
    openMode,
    hostIdMoves,
    loadHosts,
    replaceHosts,
    removeHostById,
    takeHostIdMoves,
    selectHost,
    refresh,
    refreshSidebar,
    refreshAll,
    warmUpTargets,
    loadAliases,
    loadRemarks,
    loadSlotStates,
    clearSlotUseIp,
    startPolling,
    stopPolling,
    setTabHidden,
  };
});
