// The instance lifecycle's entries of the devices page and the dashboard: create, copy, rename, delete, reset,
// slot actions and image switches open their dialogs here and the page carries out what they confirm.
import { boxApi } from '../../../../api/box/boxApi';
import type { HostConfig } from '../../../../api/box/types';
import type { Instance } from '../../../../api/devices/instance';
import { slotAction, slotGroups } from '../../../../api/devices/slotRules';
import {
  openBatchSwitchImageDialog,
  openCopyDialog,
  openCreateDialog,
  openDeleteDialog,
  openRenameDialog,
  openResetDialog,
  openSlotActionDialog,
  openSwitchImageDialog,
} from '../../../../components/instance/instanceDialogs';
import type { SlotCard } from '../../../../components/instance/types';
import { switchSlot } from '../../../../store/modules/tasks/slotSwitch';
import type { DeleteTarget } from '../../../../store/modules/tasks/deleteJob';
import type { UpgradeBox } from '../../../../store/modules/tasks/pullAndUpgrade';
import { useTaskOperations } from '../../../../store/modules/tasks/taskOperations';
import { devicesPageMounts } from '../mountPoints';
import type { ActionItem, PickedCard } from './batchMenu';
import { installHook } from './dialogHooks';

export const RESET_NO_BOX = '云机所属盒子已不在设备列表中，请刷新后重试';

// What a card menu entry (one instance) or a batch menu entry (the picked cards) hands its hook.
export interface HookRequest {
  entry?: string;
  host?: HostConfig;
  phone?: Instance;
  cards?: PickedCard[];
}

export interface LifecycleDeps {
  hosts: () => HostConfig[];
  // The instances the page lists for a box.
  listed: (hostId: string) => Instance[];
  labelOf: (p: Instance) => string;
  aliases: () => Record<string, string>;
  loadAliases: () => Promise<unknown>;
  // Aliases, slot states and device lists.
  refreshAndReload: () => Promise<unknown>;
  runBatch: (title: string, items: readonly ActionItem[], worker: (i: ActionItem) => Promise<unknown>) => Promise<boolean>;
  notifyError: (text: string) => void;
}

// The instances a request acts on, each with its box.
export function targetsOf(req: HookRequest, labelOf: (p: Instance) => string): ActionItem[] {
  if (req.cards) return req.cards.map((c) => ({ name: c.phone.name, label: labelOf(c.phone), host: c.host, phone: c.phone }));
  return req.host && req.phone ? [{ name: req.phone.name, label: labelOf(req.phone), host: req.host, phone: req.phone }] : [];
}

// The reset request of one instance: V3 instances carry a country, others do not.
export function resetBody(phone: Pick<Instance, 'name' | 'androidType'>, choice: { countryCode: string; start: boolean }) {
  return phone.androidType === 'V3'
    ? { path: '/android', body: { name: phone.name, countryCode: choice.countryCode, start: choice.start } }
    : { path: '/androidV2', body: { name: phone.name, start: choice.start } };
}

export function installLifecycleHooks(deps: LifecycleDeps): () => void {
  const ops = useTaskOperations();
  const hostOf = (id: string) => deps.hosts().find((h) => h.id === id);
  const reload = () => deps.refreshAndReload().catch(() => undefined);

  function create(hostId: string) {
    const host = hostOf(hostId);
    if (host) void openCreateDialog(host, () => void reload());
  }

  async function rename(phone: Instance) {
    if (await openRenameDialog({ containerId: phone.id, containerName: phone.name, alias: deps.aliases()[phone.id] })) await deps.loadAliases().catch(() => undefined);
  }

  async function remove(req: HookRequest) {
    const items = targetsOf(req, deps.labelOf);
    if (!items.length) return;
    const targets = items.map((i) => ({ name: i.name, label: `${i.label}（${i.host.name}）`, host: i.host, phone: i.phone }));
    if (!(await openDeleteDialog(targets.map((t) => t.label)))) return;
    await ops.submitDelete(targets).catch((e) => deps.notifyError(String(e)));
    await reload();
  }

  async function reset(req: HookRequest) {
    const items = targetsOf(req, deps.labelOf);
    if (!items.length) return;
    const choice = await openResetDialog(items.map((i) => ({ name: i.name, label: i.label, androidType: i.phone.androidType, host: i.host })));
    if (!choice) return;
    await deps.runBatch('重置', items, async (i) => {
      if (!hostOf(i.host.id)) throw new Error(RESET_NO_BOX);
      const r = resetBody(i.phone, choice);
      await boxApi.put(r.path, r.body, i.host);
    });
  }

  function slotCardOf(host: HostConfig, slot: number): SlotCard | null {
    return slotGroups(deps.listed(host.id)).find((g) => g.slot === slot) ?? null;
  }

  async function slotActionFor(req: { host: HostConfig; card?: SlotCard & { action?: string }; phone?: Instance }) {
    const card: (SlotCard & { action?: string }) | null = req.card ?? (req.phone ? slotCardOf(req.host, Number(req.phone.indexNum)) : null);
    if (!card) return;
    const mode = (card.action ?? slotAction(card)) === 'switch' ? 'switch' : 'power';
    if (await openSlotActionDialog({ box: req.host, card, mode, aliases: deps.aliases() })) await reload();
  }

  async function switchImage(req: HookRequest) {
    if (req.cards) {
      const targets = req.cards.filter((c) => c.phone.androidType === 'V3').map((c) => ({ phone: c.phone, host: c.host, label: deps.labelOf(c.phone) }));
      if (targets.length && (await openBatchSwitchImageDialog(targets))) await reload();
    } else if (req.host && req.phone && (await openSwitchImageDialog({ box: req.host, target: req.phone, label: deps.labelOf(req.phone) }))) await reload();
  }

  const uninstall = [
    installHook('copy', (req: HookRequest) => req.host && void openCopyDialog({ box: req.host, presetId: req.phone?.id }).then(reload)),
    installHook('rename', (req: HookRequest) => req.phone && void rename(req.phone)),
    installHook('delete', (req: HookRequest) => void remove(req)),
    installHook('reset', (req: HookRequest) => void reset(req)),
    installHook('slotAction', (req: { host: HostConfig; card?: SlotCard; phone?: Instance }) => void slotActionFor(req)),
    installHook('switchImage', (req: HookRequest) => void switchImage(req)),
  ];
  Object.assign(devicesPageMounts, { createInstance: create, renameInstance: (_hostId: string, phone: Instance) => void rename(phone) });

  return () => {
    for (const u of uninstall) u();
    Object.assign(devicesPageMounts, { createInstance: null, renameInstance: null });
  };
}

// The dashboard's lifecycle entries, present on every page (the dashboard confirms removals itself).
export function installAppLifecycleHooks(): () => void {
  const ops = useTaskOperations();
  const done = (onDone?: () => unknown) => () => void Promise.resolve(onDone?.()).catch(() => undefined);
  const uninstall = [
    installHook('createInstance', (host: HostConfig, onDone?: () => unknown) => void openCreateDialog(host, done(onDone))),
    installHook('copyInstance', (host: HostConfig, phone?: Instance, onDone?: () => unknown) =>
      void openCopyDialog({ box: host, presetId: phone?.id }).then(done(onDone)),
    ),
    installHook('renameInstance', async (p: { id: string; name: string; alias?: string }, onDone?: () => unknown) => {
      if (await openRenameDialog({ containerId: p.id, containerName: p.name, alias: p.alias })) done(onDone)();
    }),
    installHook('removeInstances', (items: DeleteTarget[]) => ops.submitDelete(items)),
    installHook('boxUpgrade', (boxes: UpgradeBox[], onDone?: () => unknown) => ops.submitBoxUpgrade({ boxes, onResult: done(onDone) })),
    installHook('switchSlotPair', (host: HostConfig, from: Instance, to: Instance) =>
      switchSlot({ host, from: { name: from.name, slot: Number(from.indexNum) }, to: { name: to.name } }),
    ),
  ];
  return () => {
    for (const u of uninstall) u();
  };
}
