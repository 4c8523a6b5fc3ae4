// Start, stop and restart of instances from the devices page, through the page's batch runner: busy marks while
// they run, a memory of what the page itself powered (so a stream error it caused shows no warning), and the
// slots' proxy lines cleared after a stop or restart.
import { reactive } from 'vue';
import type { ActionItem } from './batchMenu';
import type { BatchRunner } from './batchRunner';
import { notePowerAction } from '../state/streamErrors';
import { beginDeviceOp, endDeviceOp } from '../wall/busyOps';

export type BusyAction = 'start' | 'stop' | 'restart' | 'reset' | 'change-model' | 'switch-image';
export interface BusyMark {
  action: BusyAction;
  label?: string;
  since: number;
}

export const RECENT_MS = 10000;
export const POWER_TITLES = { start: '开机', stop: '关机', restart: '重启' } as const;
export type PowerAction = keyof typeof POWER_TITLES;

// Operation key of an instance: box id, "#", container name.
export const opKey = (item: Pick<ActionItem, 'host' | 'name'>): string => `${item.host.id}#${item.name}`;

export function createBusyMarks(now: () => number = Date.now) {
  const marks = reactive(new Map<string, BusyMark>());
  return {
    marks,
    mark(keys: readonly string[], action: BusyAction, label?: string) {
      for (const k of keys) marks.set(k, { action, since: now(), ...(label ? { label } : {}) });
    },
    clear(keys: readonly string[]) {
      for (const k of keys) marks.delete(k);
    },
  };
}
export type BusyMarks = ReturnType<typeof createBusyMarks>;

// Operation keys each kept until RECENT_MS after the batch that powered them ended.
export function createRecentlyOperated() {
  const counts = new Map<string, number>();
  return {
    add(keys: readonly string[]) {
      for (const k of keys) counts.set(k, (counts.get(k) ?? 0) + 1);
    },
    // Called when the batch ends.
    release(keys: readonly string[]) {
      setTimeout(() => {
        for (const k of keys) {
          const n = (counts.get(k) ?? 1) - 1;
          if (n > 0) counts.set(k, n);
          else counts.delete(k);
        }
      }, RECENT_MS);
    },
    has: (key: string) => counts.has(key),
  };
}
export type RecentlyOperated = ReturnType<typeof createRecentlyOperated>;

export interface PowerDeps {
  runner: BatchRunner<ActionItem>;
  busy: BusyMarks;
  recent: RecentlyOperated;
  power: (action: PowerAction, item: ActionItem) => Promise<unknown>;
  clearProxyLine: (item: ActionItem) => Promise<unknown>;
  reloadSlotStates: () => Promise<unknown>;
}

export function powerAction(deps: PowerDeps, action: PowerAction, items: readonly ActionItem[]): Promise<boolean> {
  const keys = items.map(opKey);
  const names = items.map((i) => i.name);
  const worker = async (item: ActionItem) => {
    try {
      await deps.power(action, item);
    } catch (e) {
      deps.busy.clear([opKey(item)]);
      endDeviceOp(item.name);
      throw e;
    }
    if (action === 'stop') deps.busy.clear([opKey(item)]);
  };
  return deps.runner.runBatch(POWER_TITLES[action], items, worker, {
    onStarted() {
      deps.recent.add(keys);
      deps.busy.mark(keys, action);
      // The tiles show their overlays from the shared record, and the stream errors these cause stay quiet.
      beginDeviceOp(names, action);
      names.forEach(notePowerAction);
    },
    async onFinished() {
      deps.recent.release(keys);
      names.forEach(notePowerAction);
      if (action === 'start') return;
      // Every slot's line goes, the failed ones' too: the box may have stopped them anyway.
      await Promise.all(items.map((i) => deps.clearProxyLine(i).catch(() => undefined)));
      await deps.reloadSlotStates().catch(() => undefined);
    },
  });
}
