// The scope tree's rows: per box its check state and count, per instance its meta line, and the search filter.
import type { Instance } from '../../../../api/devices/instance';
import { slotKey } from '../../../../api/devices/instance';
import { adbPortOf } from '../../../../api/devices/ports';
import { isRunning, slotGroups } from '../../../../api/devices/slotRules';
import type { HostGroup } from '../../../../store/modules/cloud';

export type BoxCheck = 'disabled' | 'unchecked' | 'checked' | 'half';

export function runningSlotKeys(g: HostGroup): string[] {
  return slotGroups(g.devices)
    .filter((s) => s.running)
    .map((s) => slotKey(g.host.id, s.slot));
}

export function boxCheckState(g: HostGroup, scope: string[]): BoxCheck {
  const keys = runningSlotKeys(g);
  if (!keys.length) return 'disabled';
  const inScope = keys.filter((k) => scope.includes(k)).length;
  return inScope === 0 ? 'unchecked' : inScope === keys.length ? 'checked' : 'half';
}

export function toggleBox(g: HostGroup, scope: string[]): string[] {
  const keys = runningSlotKeys(g);
  if (boxCheckState(g, scope) === 'checked') return scope.filter((k) => !keys.includes(k));
  return [...scope, ...keys.filter((k) => !scope.includes(k))];
}

export interface TreeTexts {
  deviceCount: (running: number, total: number) => string;
  mateRunning: (name: string) => string;
  mates: (count: number) => string;
  lastStarted: (date: string) => string;
  neverStarted: string;
}

export const boxCountLine = (g: HostGroup, unreachable: string, t: TreeTexts): string =>
  g.error ? unreachable : t.deviceCount(g.devices.filter(isRunning).length, g.devices.length);

// Instances in slot-group order (slots ascending, the representative first).
export const orderedInstances = (devices: Instance[]): Instance[] => slotGroups(devices).flatMap((s) => s.phones);

export function metaLine(inst: Instance, mates: Instance[], displayName: (i: Instance) => string, t: TreeTexts): string {
  const parts = [inst.ip ? String(inst.ip) : '无 IP', `ADB ${adbPortOf(inst) || '-'}`];
  const others = mates.filter((m) => m !== inst && Number(m.indexNum) === Number(inst.indexNum));
  const runningMate = others.find(isRunning);
  if (!isRunning(inst) && runningMate) parts.push(t.mateRunning(displayName(runningMate)));
  else if (isRunning(inst) && others.length) parts.push(t.mates(others.length));
  else if (!isRunning(inst)) parts.push(typeof inst.started === 'string' && inst.started ? t.lastStarted(inst.started.slice(0, 16)) : t.neverStarted);
  return parts.join(' · ');
}

export interface TreeBlock {
  group: HostGroup;
  instances: Instance[];
}

// A box whose own text matches shows all its instances; otherwise the matching instances; boxes without
// matches are hidden.
export function searchTree(groups: HostGroup[], query: string, displayName: (i: Instance) => string): TreeBlock[] {
  const q = query.trim().toLowerCase();
  const blocks = groups.map((group) => ({ group, instances: orderedInstances(group.devices) }));
  if (!q) return blocks;
  const out: TreeBlock[] = [];
  for (const b of blocks) {
    const h = b.group.host;
    if (`${h.name} ${h.ip}:${h.port}`.toLowerCase().includes(q)) {
      out.push(b);
      continue;
    }
    const hits = b.instances.filter((i) => {
      const slot = String(i.indexNum ?? '');
      const fields = [displayName(i), i.name, String(i.ip ?? ''), adbPortOf(i), `#${slot}`, `${slot}坑`, `${slot}号坑`];
      return fields.some((f) => f.toLowerCase().includes(q)) || (/^\d+$/.test(q) && Number(q) === Number(i.indexNum));
    });
    if (hits.length) out.push({ group: b.group, instances: hits });
  }
  return out;
}
