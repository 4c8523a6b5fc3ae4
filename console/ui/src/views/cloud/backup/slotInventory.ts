// The slot tab's rules: the tiles, the slot's instances in slot-group order, the copy records (which name an
// instance had when it was copied), and the action each stopped instance offers.
import type { Instance } from '../../../api/devices/instance';
import { slotGroups } from '../../../api/devices/slotRules';
import type { TaskRecord } from '../../../store/modules/tasks/taskRecords';

export interface SlotTile {
  index: number;
  count: number;
  state: 'running' | 'standby' | 'empty';
}

const slotNo = (p: Instance) => Number(p.indexNum) || 0;
const running = (p: Instance) => p.status === 'running';

export function slotTiles(phones: Instance[], slotTotal: number): SlotTile[] {
  const top = Math.max(slotTotal, ...phones.map(slotNo));
  return Array.from({ length: top }, (_, i) => {
    const inSlot = phones.filter((p) => slotNo(p) === i + 1);
    return { index: i + 1, count: inSlot.length, state: inSlot.some(running) ? 'running' : inSlot.length ? 'standby' : 'empty' };
  });
}

// The first occupied slot, else 1; a choice beyond the tiles falls back to 1.
export function firstOccupied(phones: Instance[]): number {
  const used = phones.map(slotNo).filter((n) => n > 0);
  return used.length ? Math.min(...used) : 1;
}
export const keptSlot = (chosen: number, tiles: number): number => (chosen >= 1 && chosen <= tiles ? chosen : 1);

export const slotInstances = (phones: Instance[], slot: number): Instance[] => slotGroups(phones).find((g) => g.slot === slot)?.phones ?? [];

export interface CopyRecord {
  label: string;
  systemName: string;
}

// Successful copy rows of this box with a container id, oldest task first, so later records win. A row's key
// may carry the slot it was copied into ("<slot>:<name>").
export function copyRecords(tasks: TaskRecord[], hostId: string): Map<string, CopyRecord> {
  const out = new Map<string, CopyRecord>();
  const mine = tasks.filter((t) => t.type === 'copy-cloud' && t.hostId === hostId).sort((a, b) => a.startTime - b.startTime);
  for (const t of mine)
    for (const r of t.rows ?? []) if (r.status === 'success' && r.containerId) out.set(r.containerId, { label: r.label, systemName: r.key.replace(/^\d+:/, '') });
  return out;
}

// "复制时名称": the label, and the system name when it differs from both the label and the current name.
export function copiedNameText(rec: CopyRecord | undefined, currentName: string): string | null {
  if (!rec) return null;
  return rec.systemName !== rec.label && rec.systemName !== currentName ? `${rec.label}（${rec.systemName}）` : rec.label;
}

// What a stopped instance offers: a switch when another instance of its slot runs, else a start.
export function stoppedAction(phone: Instance, phones: Instance[]): 'switch' | 'start' | null {
  if (running(phone)) return null;
  return phones.some((p) => p !== phone && slotNo(p) === slotNo(phone) && running(p)) ? 'switch' : 'start';
}
