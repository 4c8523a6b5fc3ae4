// The devices page's action side in one place: its batch runner, the shared busy and powered records, and the
// menu commands that need no other page's dialog (power, slot start, ADB port copy, group membership).
import { boxApi } from '../../../../api/box/boxApi';
import type { HostConfig } from '../../../../api/box/types';
import { errorMessage } from '../../../../api/errors';
import type { Instance } from '../../../../api/devices/instance';
import { adbPortOf } from '../../../../api/devices/ports';
import type { ActionItem, PickedCard } from './batchMenu';
import { powerTargets } from './batchMenu';
import { createBatchRunner } from './batchRunner';
import { notePowerAction } from '../state/streamErrors';
import { beginDeviceOp, endDeviceOp } from '../wall/busyOps';
import { powerAction, type PowerAction, type PowerDeps } from './powerActions';

export const NO_BOX_TEXT = '该设备所属盒子已不在列表中，请刷新后重试';

export interface DeviceActionDeps {
  hosts: () => HostConfig[];
  labelOf: (p: Instance) => string;
  // The page's refresh and reload (aliases, slot states, instance lists).
  refreshAndReload: () => Promise<unknown>;
  reloadSlotStates: () => Promise<unknown>;
  clearProxyLine: (host: HostConfig, phone: Instance) => Promise<unknown>;
  notify: { success: (t: string) => void; warning: (t: string) => void; error: (t: string) => void };
  api?: Pick<typeof boxApi, 'start' | 'stop' | 'restart'>;
  copyText?: (text: string) => Promise<void>;
}

export function createDeviceActions(deps: DeviceActionDeps) {
  const api = deps.api ?? boxApi;
  const runner = createBatchRunner<ActionItem>({
    busyText: '上一项操作仍在执行，请等待完成后再试',
    refuseWhile: 'running',
    failedName: (i, e) => `${i.label}（${e}）`,
    afterBatch: () => deps.refreshAndReload().then(() => undefined),
    notify: deps.notify,
  });
  const powerDeps: PowerDeps = {
    runner,
    power: (action, i) => api[action](i.name, i.host),
    clearProxyLine: (i) => deps.clearProxyLine(i.host, i.phone),
    reloadSlotStates: deps.reloadSlotStates,
  };

  // The action item of an instance on a box the store still knows, or null with the notice given.
  function itemOf(phone: Instance, hostId: string): ActionItem | null {
    const host = deps.hosts().find((h) => h.id === hostId);
    if (!host) {
      deps.notify.warning(NO_BOX_TEXT);
      return null;
    }
    return { name: phone.name, label: deps.labelOf(phone), host, phone };
  }

  const power = (action: PowerAction, items: readonly ActionItem[]) => powerAction(powerDeps, action, items);

  function powerOne(action: PowerAction, phone: Instance, hostId: string) {
    const item = itemOf(phone, hostId);
    return item ? power(action, [item]) : Promise.resolve(false);
  }

  // The batch menu's power entries over the picked cards.
  function batchPower(action: PowerAction, cards: readonly PickedCard[]) {
    const r = powerTargets(action, cards, deps.labelOf);
    if ('message' in r) {
      deps.notify.warning(r.message);
      return Promise.resolve(false);
    }
    return power(action, r.items);
  }

  // The card's start for a slot whose only candidate is stopped.
  async function startOnly(candidate: Instance, hostId: string) {
    const item = itemOf(candidate, hostId);
    if (!item) return;
    notePowerAction(item.name);
    beginDeviceOp([item.name], 'start');
    try {
      await api.start(item.name, item.host);
      deps.notify.success(`已开机「${item.label}」`);
      await deps.refreshAndReload();
    } catch (e) {
      endDeviceOp(item.name);
      deps.notify.error(errorMessage(e) || '开机失败');
    } finally {
      notePowerAction(item.name);
    }
  }

  async function copyAdbPort(phone: Instance) {
    const port = adbPortOf(phone);
    if (!port) {
      deps.notify.warning('该云机暂无 ADB 端口');
      return;
    }
    try {
      await (deps.copyText ?? ((t: string) => navigator.clipboard.writeText(t)))(String(port));
      deps.notify.success(`已复制 ADB 端口 ${port}`);
    } catch {
      deps.notify.error('复制失败');
    }
  }

  return { runner, progress: runner.progress, itemOf, power, powerOne, batchPower, startOnly, copyAdbPort, showOutcome: runner.showOutcome };
}

export type DeviceActions = ReturnType<typeof createDeviceActions>;
