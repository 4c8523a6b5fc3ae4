// The copy dialog's naming helpers and its first target slot; whether a copy into some slots makes sense is the slot
// rules' check.
import { isRunning, type Instance } from './instance';
import { checkCopyPlan, type CopyPlanCheck, type CopyPlanInput } from './slotRules';

export type { CopyPlanInput };
export type CopyPlan = CopyPlanCheck;

export function copyPlanCheck(p: CopyPlanInput): CopyPlan {
  return checkCopyPlan(p);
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

// The slot a copy goes to unless the user picks another: the first empty slot, else the first where nothing runs, but
// never the source's own (a copy there could only stand by for its source). None when every other slot has an
// instance running: the user then chooses.
export function preselectCopySlot(phones: Pick<Instance, 'indexNum' | 'status'>[], slotCount: number, sourceSlot: number | null): number | null {
  const slots = Array.from({ length: slotCount }, (_, i) => i + 1).filter((s) => s !== sourceSlot);
  const inSlot = (s: number) => phones.filter((p) => Number(p.indexNum) === s);
  return slots.find((s) => inSlot(s).length === 0) ?? slots.find((s) => !inSlot(s).some(isRunning)) ?? null;
}
