// Who occupies a box's slots: which instance represents a slot, which stopped ones would collide with a running
// one, what a slot offers, and whether a copy into some slots makes sense. Pure functions over the box's list.
import type { Instance } from './instance';
import { isRunning } from './instance';

export { isRunning };

export interface SlotState {
  index: number;
  state: 'running' | 'occupied' | 'empty';
  runningNames: string[];
  stoppedCount: number;
}

export interface SlotGroup {
  slot: number;
  phone: Instance;
  total: number;
  phones: Instance[];
  running: Instance | null;
  candidates: Instance[];
}

export type SlotAction = 'switch' | 'power' | 'choose-and-power' | 'none';

export interface CopyPlanInput {
  phones: Instance[];
  source: Pick<Instance, 'name' | 'indexNum'> | null;
  count: number;
  slotCount: number;
  sourceHasMountedNetwork?: boolean;
  slots: number[];
}

export interface CopyPlanCheck {
  blocked: string[];
  warnings: string[];
  existingBySlot: Record<number, { name: string; running: boolean }[]>;
  canAutoStartBySlot: Record<number, boolean>;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const slotOf = (i: Instance): number => (typeof i.indexNum === 'number' ? i.indexNum : Number(i.indexNum) || 0);

export function slotStates(instances: readonly Instance[], slotTotal: number): SlotState[] {
  const out: SlotState[] = [];
  for (let index = 1; index <= slotTotal; index += 1) {
    const here = instances.filter((i) => slotOf(i) === index);
    const runningNames = here.filter(isRunning).map((i) => i.name);
    out.push({
      index,
      state: runningNames.length ? 'running' : here.length ? 'occupied' : 'empty',
      runningNames,
      stoppedCount: here.length - runningNames.length,
    });
  }
  return out;
}

export function conflicts(instances: readonly Instance[], targets: readonly Instance[]): { target: Instance; occupier: Instance }[] {
  const out: { target: Instance; occupier: Instance }[] = [];
  for (const target of targets) {
    if (isRunning(target)) continue;
    const occupier = instances.find((i) => i.id !== target.id && slotOf(i) === slotOf(target) && isRunning(i));
    if (occupier) out.push({ target, occupier });
  }
  return out;
}

// The running instance; else the latest started among those started; else the earliest created.
export function representative(slotPhones: readonly Instance[]): Instance | null {
  if (!slotPhones.length) return null;
  const running = slotPhones.find(isRunning);
  if (running) return running;
  let best: Instance | null = null;
  for (const p of slotPhones) if (text(p.started) && (!best || text(p.started) > text(best.started))) best = p;
  if (best) return best;
  best = slotPhones[0];
  for (const p of slotPhones) if (text(p.created) < text(best.created)) best = p;
  return best;
}

export function slotGroups(instances: readonly Instance[]): SlotGroup[] {
  const bySlot = new Map<number, Instance[]>();
  for (const i of instances) {
    const s = slotOf(i);
    const list = bySlot.get(s);
    if (list) list.push(i);
    else bySlot.set(s, [i]);
  }
  return [...bySlot.keys()]
    .sort((a, b) => a - b)
    .map((slot) => {
      const all = bySlot.get(slot)!;
      const phone = representative(all)!;
      const others = all.filter((p) => p !== phone).sort((a, b) => (text(a.started) < text(b.started) ? 1 : text(a.started) > text(b.started) ? -1 : 0));
      const running = all.find(isRunning) ?? null;
      return { slot, phone, total: all.length, phones: [phone, ...others], running, candidates: all.filter((p) => p !== running) };
    });
}

export function slotAction(group: Pick<SlotGroup, 'running' | 'candidates'>): SlotAction {
  if (group.running) return group.candidates.length ? 'switch' : 'none';
  if (group.candidates.length === 1) return 'power';
  return group.candidates.length > 1 ? 'choose-and-power' : 'none';
}

export function checkCopyPlan(input: CopyPlanInput): CopyPlanCheck {
  const slots = [...new Set(input.slots)].sort((a, b) => a - b);
  const blocked: string[] = [];
  if (!slots.length) blocked.push('请先选择目标坑位');
  if (!Number.isInteger(input.count) || input.count < 1 || input.count > 20) blocked.push('每坑复制台数需在 1-20 之间');
  if (slots.some((s) => !Number.isInteger(s) || s < 1 || s > input.slotCount)) blocked.push(`目标坑位需在 1-${input.slotCount} 之间`);
  const warnings: string[] = [];
  const existingBySlot: CopyPlanCheck['existingBySlot'] = {};
  const canAutoStartBySlot: CopyPlanCheck['canAutoStartBySlot'] = {};
  for (const slot of slots) {
    const here = input.phones.filter((p) => slotOf(p) === slot);
    existingBySlot[slot] = here.map((p) => ({ name: p.name, running: isRunning(p) }));
    const running = here.find(isRunning);
    canAutoStartBySlot[slot] = !running && input.count > 0 && !blocked.length;
    if (running) warnings.push(`${slot} 号坑已有「${running.name}」在跑，该坑副本不会自动开机`);
    if (input.source && slotOf(input.source as Instance) === slot) warnings.push(`${slot} 号坑就是源机所在坑位：产出的将是「${input.source.name}」的备用机`);
    const total = here.length + input.count;
    if (total > 10) warnings.push(`${slot} 号坑复制后共 ${total} 台，切换/开机的候选列表会很长`);
  }
  if (input.sourceHasMountedNetwork) warnings.push('源机带独立网络配置，副本可能沿用同一 IP，复制后请检查（§4.7）');
  return { blocked, warnings, existingBySlot, canAutoStartBySlot };
}
