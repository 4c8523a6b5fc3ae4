// Whether a copy into some slots makes sense: what blocks it, what to warn about, which slots may start a copy.
// (Only the copy check of the slot rules; the devices page keeps the others.)
import type { Instance } from './instance';

export interface CopyPlanInput {
  phones: Instance[];
  source: Pick<Instance, 'name' | 'indexNum'> | null;
  count: number;
  slotCount: number;
  sourceHasMountedNetwork: boolean;
  slots: number[];
}

export interface CopyPlan {
  blocked: string[];
  warnings: string[];
  existingBySlot: Record<number, { name: string; running: boolean }[]>;
  canAutoStartBySlot: Record<number, boolean>;
}

export function copyPlanCheck(p: CopyPlanInput): CopyPlan {
  const slots = [...new Set(p.slots)].sort((a, b) => a - b);
  const blocked: string[] = [];
  if (!slots.length) blocked.push('请先选择目标坑位');
  if (!Number.isInteger(p.count) || p.count < 1 || p.count > 20) blocked.push('每坑复制台数需在 1-20 之间');
  if (slots.some((s) => !Number.isInteger(s) || s < 1 || s > p.slotCount)) blocked.push(`目标坑位需在 1-${p.slotCount} 之间`);
  const existingBySlot: CopyPlan['existingBySlot'] = {};
  const canAutoStartBySlot: CopyPlan['canAutoStartBySlot'] = {};
  const warnings: string[] = [];
  for (const s of slots) {
    const here = p.phones.filter((x) => x.indexNum === s).map((x) => ({ name: x.name, running: x.status === 'running' }));
    existingBySlot[s] = here;
    const running = here.find((x) => x.running);
    canAutoStartBySlot[s] = !running && p.count > 0 && !blocked.length;
    if (running) warnings.push(`${s} 号坑已有「${running.name}」在跑，该坑副本不会自动开机`);
    if (p.source && p.source.indexNum === s) warnings.push(`${s} 号坑就是源机所在坑位：产出的将是「${p.source.name}」的备用机`);
    if (here.length + p.count > 10) warnings.push(`${s} 号坑复制后共 ${here.length + p.count} 台，切换/开机的候选列表会很长`);
  }
  if (p.sourceHasMountedNetwork) warnings.push('源机带独立网络配置，副本可能沿用同一 IP，复制后请检查（§4.7）');
  return { blocked, warnings, existingBySlot, canAutoStartBySlot };
}

// Copy names: the prefix followed by the start number plus i, padded with zeros.
export function autoNames(prefix: string, start: number, pad: number, count: number): string[] {
  const p = prefix.trim();
  if (!p) return [];
  return Array.from({ length: count }, (_, i) => p + String(start + i).padStart(pad, '0'));
}

// One line per copy: trailing blank lines dropped, lines trimmed, lines beyond the count counted as overflow.
export function linesFor(text: string, count: number): { lines: string[]; overflow: number } {
  const all = text.split(/\r?\n/);
  while (all.length && !all[all.length - 1].trim()) all.pop();
  const lines = all.map((l) => l.trim());
  return { lines: lines.slice(0, count), overflow: Math.max(0, lines.length - count) };
}

export const isSystemName = (n: string) => /^[A-Za-z0-9_-]{1,40}$/.test(n);
