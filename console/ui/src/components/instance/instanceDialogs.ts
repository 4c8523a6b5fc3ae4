// Named hooks that open the instance dialogs from any page: each resolves with what the user confirmed
// (null or false when the dialog was closed without it). InstanceDialogHost renders them.
import { reactive } from 'vue';
import type { HostConfig } from '../../api/box/types';
import type { Instance } from '../../api/devices/instance';
import type { BatchTarget } from '../../api/devices/batchSwitch';
import type { ResetChoice, ResetTarget, SlotCard } from './types';

type Settle<T> = ((v: T) => void) | null;

export const dialogState = reactive({
  rename: { open: false, containerId: '', containerName: '', alias: '', settle: null as Settle<boolean>, renamed: false },
  del: { open: false, labels: [] as string[], settle: null as Settle<boolean> },
  reset: { open: false, targets: [] as ResetTarget[], settle: null as Settle<ResetChoice | null> },
  switchImage: { open: false, box: null as HostConfig | null, target: null as Instance | null, label: '', settle: null as Settle<boolean>, started: false },
  batchSwitch: { open: false, targets: [] as BatchTarget[], settle: null as Settle<boolean>, started: false },
  copy: { open: false, box: null as HostConfig | null, presetId: '', settle: null as Settle<boolean> },
  create: { open: false, box: null as HostConfig | null, settle: null as Settle<void>, onCreated: null as (() => void) | null },
  slot: { open: false, box: null as HostConfig | null, card: null as SlotCard | null, mode: 'power' as 'power' | 'switch', aliases: {} as Record<string, string>, settle: null as Settle<boolean>, done: false },
});

// Settles a dialog's promise once, when it closes.
export function settleDialog<T>(d: { open: boolean; settle: Settle<T> }, value: T): void {
  d.open = false;
  const s = d.settle;
  d.settle = null;
  s?.(value);
}

export function openRenameDialog(o: { containerId: string; containerName: string; alias?: string }): Promise<boolean> {
  return new Promise((resolve) => {
    Object.assign(dialogState.rename, { ...o, alias: o.alias ?? '', open: true, renamed: false, settle: resolve });
  });
}

export function openDeleteDialog(labels: string[]): Promise<boolean> {
  return new Promise((resolve) => {
    Object.assign(dialogState.del, { labels, open: true, settle: resolve });
  });
}

export function openResetDialog(targets: ResetTarget[]): Promise<ResetChoice | null> {
  return new Promise((resolve) => {
    Object.assign(dialogState.reset, { targets, open: true, settle: resolve });
  });
}

export function openSlotActionDialog(o: { box: HostConfig; card: SlotCard; mode: 'power' | 'switch'; aliases?: Record<string, string> }): Promise<boolean> {
  return new Promise((resolve) => {
    Object.assign(dialogState.slot, { ...o, aliases: o.aliases ?? {}, open: true, done: false, settle: resolve });
  });
}

// Resolves true once the switch was handed to the task center.
export function openSwitchImageDialog(o: { box: HostConfig; target: Instance; label: string }): Promise<boolean> {
  return new Promise((resolve) => {
    Object.assign(dialogState.switchImage, { ...o, open: true, started: false, settle: resolve });
  });
}

export function openBatchSwitchImageDialog(targets: BatchTarget[]): Promise<boolean> {
  return new Promise((resolve) => {
    Object.assign(dialogState.batchSwitch, { targets, open: true, started: false, settle: resolve });
  });
}

// Resolves when the dialog closes; the copy job reports through the task center.
export function openCopyDialog(o: { box: HostConfig; presetId?: string }): Promise<boolean> {
  return new Promise((resolve) => {
    Object.assign(dialogState.copy, { box: o.box, presetId: o.presetId ?? '', open: true, settle: resolve });
  });
}

// Resolves when the dialog closes; the job outlives it and calls onCreated when it ends without failures.
export function openCreateDialog(box: HostConfig, onCreated?: () => void): Promise<void> {
  return new Promise((resolve) => {
    Object.assign(dialogState.create, { box, onCreated: onCreated ?? null, open: true, settle: resolve });
  });
}
