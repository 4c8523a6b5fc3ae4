// Start, stop and restart of instances from the devices page, through the page's batch runner: the tiles' busy
// records while they run, the page's note of what it powered (so a stream error it caused shows no warning), and
// the slots' proxy lines cleared after a stop or restart.
import type { ActionItem } from './batchMenu';
import type { BatchRunner } from './batchRunner';
import { notePowerAction } from '../state/streamErrors';
import { beginDeviceOp, endDeviceOp } from '../wall/busyOps';

export const POWER_TITLES = { start: '开机', stop: '关机', restart: '重启' } as const;
export type PowerAction = keyof typeof POWER_TITLES;

export interface PowerDeps {
  runner: BatchRunner<ActionItem>;
  power: (action: PowerAction, item: ActionItem) => Promise<unknown>;
  clearProxyLine: (item: ActionItem) => Promise<unknown>;
  reloadSlotStates: () => Promise<unknown>;
}

export function powerAction(deps: PowerDeps, action: PowerAction, items: readonly ActionItem[]): Promise<boolean> {
  const names = items.map((i) => i.name);
  const worker = async (item: ActionItem) => {
    try {
      await deps.power(action, item);
    } catch (e) {
      endDeviceOp(item.name);
      throw e;
    }
    // A stopped instance shows no picture that would end its mark; start and restart marks end when it is back.
    if (action === 'stop') endDeviceOp(item.name);
  };
  return deps.runner.runBatch(POWER_TITLES[action], items, worker, {
    onStarted() {
      // The tiles show their overlays from the shared record, and the stream errors these cause stay quiet.
      beginDeviceOp(names, action);
      names.forEach(notePowerAction);
    },
    async onFinished() {
      names.forEach(notePowerAction);
      if (action === 'start') return;
      // Every slot's line goes, the failed ones' too: the box may have stopped them anyway.
      await Promise.all(items.map((i) => deps.clearProxyLine(i).catch(() => undefined)));
      await deps.reloadSlotStates().catch(() => undefined);
    },
  });
}
