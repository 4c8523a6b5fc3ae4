// The few slot rules the actions and the dashboard need: which instance represents a slot, what a slot offers,
// and which stopped instances collide with a running one. Pure functions over a box's instance list.
import { isRunning, type Instance } from '../../../../api/devices/instance';

export type SlotAction = 'switch' | 'power' | 'choose-and-power' | 'none';

export interface SlotGroup {
  slot: number;
  phone: Instance;
  total: number;
  phones: Instance[];
  running: Instance | null;
  candidates: Instance[];
}

export interface SlotState {
  index: number;
  state: 'running' | 'occupied' | 'empty';
  runningNames: string[];
  stoppedCount: number;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const byStartedDesc = (a: Instance, b: Instance) => (text(b.started) > text(a.started) ? 1 : text(b.started) < text(a.started) ? -1 : 0);

export function representative(phones: readonly Instance[]): Instance | null {
  if (!phones.length) return null;
  const running = phones.find(isRunning);
  if (running) return running;
  const started = phones.filter((p) => text(p.started)).sort(byStartedDesc);
  if (started.length) return started[0];
  return [...phones].sort((a, b) => (text(a.created) < text(b.created) ? -1 : text(a.created) > text(b.created) ? 1 : 0))[0];
}

export function slotGroups(phones: readonly Instance[]): SlotGroup[] {
  const bySlot = new Map<number, Instance[]>();
  for (const p of phones) {
    const slot = Number(p.indexNum ?? 0);
    bySlot.set(slot, [...(bySlot.get(slot) ?? []), p]);
  }
  return [...bySlot.entries()]
    .sort(([a], [b]) => a - b)
    .map(([slot, list]) => {
      const phone = representative(list)!;
      const running = list.find(isRunning) ?? null;
      return {
        slot,
        phone,
        total: list.length,
        phones: [phone, ...list.filter((p) => p !== phone).sort(byStartedDesc)],
        running,
        candidates: list.filter((p) => p !== running),
      };
    });
}

export function slotAction(g: Pick<SlotGroup, 'running' | 'candidates'>): SlotAction {
  if (g.running) return g.candidates.length ? 'switch' : 'none';
  if (g.candidates.length === 1) return 'power';
  return g.candidates.length > 1 ? 'choose-and-power' : 'none';
}

export function conflicts(phones: readonly Instance[], targets: readonly Instance[]): { target: Instance; occupier: Instance }[] {
  const out: { target: Instance; occupier: Instance }[] = [];
  for (const target of targets) {
    if (isRunning(target)) continue;
    const occupier = phones.find((p) => p.id !== target.id && p.indexNum === target.indexNum && isRunning(p));
    if (occupier) out.push({ target, occupier });
  }
  return out;
}

export function slotStates(phones: readonly Instance[], slotTotal: number): SlotState[] {
  return Array.from({ length: slotTotal }, (_, i) => {
    const index = i + 1;
    const inSlot = phones.filter((p) => Number(p.indexNum) === index);
    const runningNames = inSlot.filter(isRunning).map((p) => p.name);
    return {
      index,
      state: runningNames.length ? 'running' : inSlot.length ? 'occupied' : 'empty',
      runningNames,
      stoppedCount: inSlot.length - runningNames.length,
    };
  });
}
