// Keeping slot lists true to the boxes: box ids that a scan replaced are carried over first, then slots whose
// box is gone or whose slot has emptied are dropped. An unreachable or not yet listed box keeps its slots.
import type { HostGroup } from '../../../../store/modules/cloud';
import type { HostConfig } from '../../../../api/box/types';

const boxOf = (key: string): string => key.slice(0, key.lastIndexOf('#'));
const slotOf = (key: string): string => key.slice(key.lastIndexOf('#') + 1);

export function moveHostIds(slots: string[], moves: Record<string, string>): string[] {
  if (!Object.keys(moves).length) return slots;
  const out: string[] = [];
  for (const key of slots) {
    const box = boxOf(key);
    const moved = moves[box] ? `${moves[box]}#${slotOf(key)}` : key;
    if (!out.includes(moved)) out.push(moved);
  }
  return out;
}

export function slotSurvives(hosts: HostConfig[], groups: HostGroup[]): (key: string) => boolean {
  const configured = new Set(hosts.map((h) => h.id));
  const listed = new Map(groups.map((g) => [g.host.id, g]));
  return (key) => {
    const box = boxOf(key);
    if (!configured.has(box)) return false;
    const g = listed.get(box);
    if (!g || g.error) return true;
    const slot = Number(slotOf(key));
    return g.devices.some((d) => Number(d.indexNum) === slot);
  };
}

export function pruneSlots(slots: string[], keep: (key: string) => boolean): { slots: string[]; removed: number } {
  const kept = slots.filter(keep);
  return { slots: kept, removed: slots.length - kept.length };
}
