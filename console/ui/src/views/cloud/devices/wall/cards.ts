// The wall's cards: one per slot in the scope, grouped by box in box order and sorted within a box.
import type { Instance } from '../../../../api/devices/instance';
import { slotKey } from '../../../../api/devices/instance';
import { adbPortOf } from '../../../../api/devices/ports';
import type { SlotAction } from '../../../../api/devices/slotRules';
import { isRunning, slotAction, slotGroups } from '../../../../api/devices/slotRules';
import type { HostConfig } from '../../../../api/box/types';
import type { HostGroup } from '../../../../store/modules/cloud';

export type SortMode = 'auto' | 'status' | 'name';

export interface WallCard {
  key: string;
  host: HostConfig;
  slot: number;
  phone: Instance;
  phones: Instance[];
  running: Instance | null;
  total: number;
  candidates: Instance[];
  action: SlotAction;
  deviceKey: string;
}

const byName = (a: WallCard, b: WallCard) => (a.phone.name < b.phone.name ? -1 : a.phone.name > b.phone.name ? 1 : a.slot - b.slot);
const byStatus = (a: WallCard, b: WallCard) => Number(isRunning(b.phone)) - Number(isRunning(a.phone)) || a.slot - b.slot;

export function buildCards(scope: string[], groups: HostGroup[], sort: SortMode): WallCard[] {
  const wanted = new Set(scope);
  const out: WallCard[] = [];
  for (const g of groups) {
    const cards: WallCard[] = [];
    for (const s of slotGroups(g.devices)) {
      const key = slotKey(g.host.id, s.slot);
      if (!wanted.has(key)) continue;
      const adb = s.running ? adbPortOf(s.running) : '';
      cards.push({ key, host: g.host, ...s, action: slotAction(s), deviceKey: adb && g.host.ip ? `${g.host.ip}:${adb}` : '' });
    }
    if (sort === 'name') cards.sort(byName);
    else if (sort === 'status') cards.sort(byStatus);
    out.push(...cards);
  }
  return out;
}

// Box identity on the wall: its tint, from a hash of the id over six colours.
const TONES = ['#5c74a8', '#7b6ea8', '#5f8a84', '#8a7a63', '#77855f', '#8a6f79'];
export function hostTone(id: string): string {
  let h = 0;
  for (let i = 0; i < id.length; i += 1) h = (31 * h + id.charCodeAt(i)) % 1000003;
  return TONES[h % TONES.length];
}

export const hostTagForm = (perRow: number): 'dot' | 'compact' | 'full' => (perRow >= 15 ? 'dot' : perRow >= 10 ? 'compact' : 'full');

export const boxesOf = (keys: string[]): number => new Set(keys.map((k) => k.slice(0, k.lastIndexOf('#')))).size;

// "显示 n 台" or, over several boxes, "显示 n 台 · 跨 m 个盒子" (and the same for the pick).
export function countText(keys: string[], one: (n: number) => string, across: (n: number, boxes: number) => string): string {
  const boxes = boxesOf(keys);
  return boxes > 1 ? across(keys.length, boxes) : one(keys.length);
}

// The candidate set of "select all": the scope plus every running slot of every box.
export function selectAllCandidates(scope: string[], groups: HostGroup[]): string[] {
  const out = [...scope];
  for (const g of groups)
    for (const s of slotGroups(g.devices)) {
      const key = slotKey(g.host.id, s.slot);
      if (s.running && !out.includes(key)) out.push(key);
    }
  return out;
}
