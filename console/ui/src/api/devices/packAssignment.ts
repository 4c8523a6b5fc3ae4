// Which model pack each instance gets when several instances change model at once.
import { lcgRandom, shuffleInPlace } from '../../utils/randomSource';

export interface PackCandidate {
  key: string;
  kind: 'library' | 'file';
  ref: string;
  name: string;
  androidVer: number;
  useCount: number;
}

export interface PackAssignment {
  deviceKey: string;
  deviceLabel: string;
  pack: PackCandidate;
  reuse: boolean;
}

export interface AssignmentResult {
  assignments: PackAssignment[];
  reused: number;
  ranOut: boolean;
}

export type AssignOrder = 'ordered' | 'random' | 'random-little-used' | 'same';

const zhCollator = new Intl.Collator('zh-CN');

// Little-used first: by use count, then name; each run of equal counts shuffled.
function orderLittleUsed(pool: PackCandidate[], rng: () => number): PackCandidate[] {
  const sorted = [...pool].sort((a, b) => a.useCount - b.useCount || zhCollator.compare(a.name, b.name));
  const out: PackCandidate[] = [];
  for (let i = 0; i < sorted.length; ) {
    let j = i;
    while (j < sorted.length && sorted[j].useCount === sorted[i].useCount) j++;
    out.push(...shuffleInPlace(sorted.slice(i, j), rng));
    i = j;
  }
  return out;
}

// A fresh generator from the seed on every call: the same seed gives the same assignment.
export function assignPacks(devices: { key: string; label: string }[], candidates: PackCandidate[], order: AssignOrder, seed: number): AssignmentResult {
  if (!devices.length || !candidates.length) return { assignments: [], reused: 0, ranOut: false };
  if (candidates.length === 1 || order === 'same') {
    const pack = candidates[0];
    return { assignments: devices.map((d, i) => ({ deviceKey: d.key, deviceLabel: d.label, pack, reuse: i > 0 })), reused: devices.length - 1, ranOut: devices.length > 1 };
  }
  const rng = lcgRandom(seed);
  const pool = order === 'random' ? shuffleInPlace([...candidates], rng) : order === 'random-little-used' ? orderLittleUsed(candidates, rng) : [...candidates];
  const assignments = devices.map((d, i) => ({ deviceKey: d.key, deviceLabel: d.label, pack: pool[i % pool.length], reuse: i >= pool.length }));
  const reused = assignments.filter((a) => a.reuse).length;
  return { assignments, reused, ranOut: reused > 0 };
}

// The confirm gate on the pool: missing packs unless reuse is allowed.
export function poolShortage(result: AssignmentResult, instances: number, allowReuse: boolean): string | null {
  if (!result.ranOut || allowReuse) return null;
  const distinct = new Set(result.assignments.map((a) => a.pack.key)).size;
  return `机型包还差 ${instances - distinct} 个；勾选「允许复用」可继续`;
}

export const nextSeed = (seed: number): number => (seed + 1) % 2147483647;
