// Places on the devices page that other parts of the interface fill: the device groups panel, the batch bar,
// the per-card menu, and the listener that keeps groups in step with the boxes. Empty until registered; the
// page shows nothing for an empty place (no dead buttons).
import { shallowReactive, type Component } from 'vue';
import type { Instance } from '../../../api/devices/instance';
import type { HostConfig } from '../../../api/box/types';
import type { HostGroup } from '../../../store/modules/cloud';
import type { WallCard } from './wall/cards';

export interface CardMenuRequest {
  host: HostConfig;
  phone: Instance;
  key: string;
  event: MouseEvent;
}

export interface DevicesPageMounts {
  // Rendered in the tree's group panel place; receives `scope` and emits `update:scope`.
  groupsPanel: Component | null;
  // Rendered in the toolbar's batch place; receives `pick` (slot keys) and `cards`.
  batchBar: Component | null;
  // Opens the per-card menu.
  openCardMenu: ((req: CardMenuRequest) => void) | null;
  // Powers or switches a slot from its card (the chooser when the slot holds several instances). Without it the
  // cards offer no power or switch buttons.
  powerSlot: ((req: { host: HostConfig; card: WallCard }) => void) | null;
  // Opens instance creation for a box; without it no create button shows.
  createInstance: ((hostId: string) => void) | null;
  // Renames an instance's display name; without it the tree shows no rename button.
  renameInstance: ((hostId: string, phone: Instance) => void) | null;
  // Told of every change of the host groups with the box id moves (taken once, by the page) and the page's scope and
  // pick after its own pruning; answers the scope and pick to show when it changed them.
  hostGroupsChanged:
    | ((groups: HostGroup[], hosts: HostConfig[], moves: Record<string, string>, shown: SlotSelection) => SlotSelection | void)
    | null;
  // Whether a device group is the active view (the wall then names each tile's box).
  inGroupView: (() => boolean) | null;
}

export interface SlotSelection {
  scope: string[];
  pick: string[];
}

export const devicesPageMounts = shallowReactive<DevicesPageMounts>({
  groupsPanel: null,
  batchBar: null,
  openCardMenu: null,
  powerSlot: null,
  createInstance: null,
  renameInstance: null,
  hostGroupsChanged: null,
  inGroupView: null,
});
