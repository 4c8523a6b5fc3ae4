// The dashboard's live state: one entry per configured box, refreshed side by side, and the box and instance
// actions that run through its batch runner. Requests go through the injected box client, texts through the
// injected notices, so tests drive it without a page.
import { reactive, ref } from 'vue';
import type { BoxDeviceInfo } from '../../../api/box/family';
import { guardedBoxCall } from '../../../api/box/health';
import { now, realSpan } from '../../../api/box/clock';
import type { HostConfig } from '../../../api/box/types';
import type { Instance } from '../../../api/devices/instance';
import { errorMessage } from '../../../api/errors';
import { createBatchRunner } from '../devices/actions/batchRunner';
import { conflicts } from '../../../api/devices/slotRules';
import { boxFailedName, emptyEntry, entryState, isOutdated, type BoxEntry, type VersionInfo } from './dashboardRules';

export const REFRESH_TIMEOUT_MS = 5000;
export const APPLY_POLL_MS = 4000;
export const APPLY_DEADLINE_MS = 180000;

export interface DashboardApi {
  deviceInfo(host: HostConfig, opts: { timeoutMs: number }): Promise<BoxDeviceInfo>;
  list(host: HostConfig, opts: { timeoutMs: number }): Promise<{ list: Instance[]; count?: number } | null>;
  getVersionInfo(host: HostConfig, opts?: { timeoutMs: number }): Promise<VersionInfo>;
  rebootServer(host: HostConfig): Promise<void>;
  uploadUpgradePackage(host: HostConfig, file: Blob & { name?: string }): Promise<unknown>;
  start(name: string, host: HostConfig): Promise<unknown>;
  stop(name: string, host: HostConfig): Promise<unknown>;
  restart(name: string, host: HostConfig): Promise<unknown>;
}

export interface DashboardDeps {
  api: DashboardApi;
  hosts: () => HostConfig[];
  removeHost: (id: string) => Promise<unknown>;
  clearProxyLine: (host: HostConfig, phone: Instance) => Promise<unknown>;
  // A slot switch from the occupier to the target (the slot actions' worker).
  switchSlot?: (host: HostConfig, from: Instance, to: Instance) => Promise<unknown>;
  notify: { success: (t: string) => void; warning: (t: string) => void; error: (t: string) => void; info: (t: string) => void };
}

type Item = { host: HostConfig; phone?: Instance; label: string };

export function createDashboard(deps: DashboardDeps) {
  const entries = ref<BoxEntry[]>([]);
  const refreshing = ref(false);
  const uploading = reactive(new Set<string>());
  const runner = createBatchRunner<Item>({
    busyText: '已有批量任务进行中，请稍候',
    refuseWhile: 'visible',
    failedName: (i) => i.label,
    afterBatch: () => refresh(),
    notify: deps.notify,
  });

  function rebuild() {
    const old = new Map(entries.value.map((e) => [e.host.id, e]));
    entries.value = deps.hosts().map((h) => {
      const e = old.get(h.id);
      return e ? { ...e, host: h } : emptyEntry(h);
    });
  }

  function put(id: string, patch: Partial<BoxEntry>) {
    entries.value = entries.value.map((e) => (e.host.id === id ? { ...e, ...patch } : e));
  }

  async function refreshBox(host: HostConfig, force: boolean) {
    const opts = { timeoutMs: REFRESH_TIMEOUT_MS };
    try {
      const [info, reply, version] = await guardedBoxCall(
        host.id,
        () =>
          Promise.all([
            deps.api.deviceInfo(host, opts),
            deps.api.list(host, opts),
            deps.api.getVersionInfo(host, opts).catch(() => null),
          ]),
        force,
      );
      const phones = reply?.list ?? [];
      put(host.id, {
        info: info ?? null,
        version: version && Number.isFinite(Number(version.currentVersion)) ? version : null,
        phones,
        running: phones.filter((p) => p.status === 'running').length,
        total: typeof reply?.count === 'number' ? reply.count : phones.length,
        error: null,
        pending: false,
      });
    } catch (e) {
      put(host.id, { info: null, version: null, phones: [], running: 0, total: 0, error: errorMessage(e) || '连接失败', pending: false });
    }
  }

  async function refresh(force = false) {
    rebuild();
    refreshing.value = true;
    try {
      await Promise.all(entries.value.map((e) => refreshBox(e.host, force)));
    } finally {
      refreshing.value = false;
    }
  }

  async function recheck(id: string) {
    const e = entries.value.find((x) => x.host.id === id);
    if (!e) return;
    put(id, { pending: true });
    await refreshBox(e.host, true);
  }

  // --- box actions ---
  function rebootable(list: readonly BoxEntry[]): BoxEntry[] | null {
    const online = list.filter((e) => entryState(e) === 'online');
    if (!online.length) {
      deps.notify.warning('选中的盒子均离线，无法重启');
      return null;
    }
    return online;
  }

  async function reboot(list: readonly BoxEntry[]) {
    const ok = await runner.runBatch('重启盒子', list.map((e) => ({ host: e.host, label: boxFailedName(e.host) })), (i) => deps.api.rebootServer(i.host));
    if (ok) deps.notify.success('重启命令已下发，盒子将离线 1~2 分钟后自动恢复');
  }

  function upgradable(list: readonly BoxEntry[]): BoxEntry[] | null {
    const out = list.filter(isOutdated);
    if (!out.length) {
      deps.notify.warning('选中的盒子均无可用更新');
      return null;
    }
    return out;
  }

  async function removeBoxes(list: readonly BoxEntry[]) {
    await runner.runBatch('删除盒子', list.map((e) => ({ host: e.host, label: boxFailedName(e.host) })), (i) => deps.removeHost(i.host.id));
  }

  // Waits until the box reports the next version, reading the one clock the box client reads.
  async function uploadPackage(entry: BoxEntry, file: Blob & { name?: string }) {
    const host = entry.host;
    const previous = Number(entry.version?.currentVersion ?? NaN);
    uploading.add(host.id);
    try {
      try {
        await deps.api.uploadUpgradePackage(host, file);
      } catch (e) {
        deps.notify.error(errorMessage(e) || '升级包上传失败');
        return;
      }
      deps.notify.info('升级包已上传，等待盒子应用更新…');
      const deadline = now() + APPLY_DEADLINE_MS;
      for (;;) {
        await new Promise((r) => setTimeout(r, realSpan(APPLY_POLL_MS)));
        const v = await deps.api.getVersionInfo(host).catch(() => null);
        if (v && Number.isFinite(previous) && Number(v.currentVersion) >= previous + 1) {
          deps.notify.success(`${host.name} 升级包已应用`);
          break;
        }
        if (now() >= deadline) {
          deps.notify.warning(`${host.name} 升级耗时较长，请稍后刷新查看版本`);
          break;
        }
      }
    } finally {
      uploading.delete(host.id);
      await refresh();
    }
  }

  // --- instance actions from a box's machine table ---
  function startPlan(entry: BoxEntry, names: readonly string[]) {
    const targets = entry.phones.filter((p) => names.includes(p.name) && p.status !== 'running');
    const clashes = conflicts(entry.phones, targets);
    const clashing = new Set(clashes.map((c) => c.target.id));
    return { free: targets.filter((t) => !clashing.has(t.id)), conflicts: clashes };
  }

  const phoneItems = (entry: BoxEntry, phones: readonly Instance[]): Item[] => phones.map((p) => ({ host: entry.host, phone: p, label: p.name }));

  function startFree(entry: BoxEntry, free: readonly Instance[]) {
    return runner.runBatch('开机', phoneItems(entry, free), (i) => deps.api.start(i.phone!.name, i.host));
  }

  // Pairs one after another under the same panel; a failure counts the target's name.
  async function replaceInSlots(entry: BoxEntry, pairs: readonly { target: Instance; occupier: Instance }[]) {
    const switchSlot = deps.switchSlot;
    if (!switchSlot) return false;
    let chain = Promise.resolve();
    const items = pairs.map((p) => ({ host: entry.host, phone: p.target, label: p.target.name, occupier: p.occupier }));
    return runner.runBatch('坑位替换开机', items, (i) => {
      const turn = chain.then(() => switchSlot(i.host, (i as (typeof items)[number]).occupier, i.phone!));
      chain = turn.then(
        () => undefined,
        () => undefined,
      );
      return turn;
    });
  }

  function lifecycle(entry: BoxEntry, action: 'stop' | 'restart', names: readonly string[]) {
    const phones = entry.phones.filter((p) => names.includes(p.name));
    return runner.runBatch(action === 'stop' ? '关机' : '重启', phoneItems(entry, phones), (i) => deps.api[action](i.phone!.name, i.host), {
      onFinished: () => Promise.all(phones.map((p) => deps.clearProxyLine(entry.host, p).catch(() => undefined))).then(() => undefined),
    });
  }

  return {
    entries,
    refreshing,
    uploading,
    runner,
    progress: runner.progress,
    refresh,
    recheck,
    rebootable,
    reboot,
    upgradable,
    removeBoxes,
    uploadPackage,
    startPlan,
    startFree,
    replaceInSlots,
    lifecycle,
  };
}

export type Dashboard = ReturnType<typeof createDashboard>;
