// Which profile each instance gets. Random plans draw from a fixed linear congruential generator started at
// seed 1, so the same pool and targets always give the same plan; a re-roll moves the seed on by 7919.
export interface ApplyTarget {
  name: string;
  hostIp: string;
  apiPort: string;
  unavailable?: string;
}

/** The key of one target within a plan (a name alone can stand on several boxes). */
export const targetKey = (t: { name: string; hostIp: string }): string => `${t.hostIp}/${t.name}`;

export interface PoolProfile {
  id: string;
  name: string;
  useCount: number;
  model?: string;
  brand?: string;
  tags?: string[];
}

export interface PlanEntry {
  key: string;
  device: string;
  kind: 'v2_param';
  profileId: string;
  name: string;
  hostIp: string;
  apiPort: string;
  reuse: boolean;
  usedBefore: boolean;
}

export interface ApplyPlan {
  entries: PlanEntry[];
  skipped: { device: string; reason: string }[];
}

const TWO_32 = 2 ** 32;
export const REROLL_STEP = 7919;

/** Values in [0, 1): state ← (1664525 × state + 1013904223) mod 2^32 (the products stay below 2^53). */
export function lcg(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (1664525 * state + 1013904223) % TWO_32;
    return state / TWO_32;
  };
}

/** Fisher–Yates in place from the last position down to 1 (no draw for position 0). */
export function shuffle<T>(items: T[], next: () => number): T[] {
  for (let i = items.length - 1; i >= 1; i--) {
    const j = Math.floor(next() * (i + 1));
    [items[i], items[j]] = [items[j], items[i]];
  }
  return items;
}

const byId = (a: PoolProfile, b: PoolProfile) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

/** The pool's order: least used first, each run of equal use counts shuffled; or the whole pool shuffled. */
export function poolOrder(pool: PoolProfile[], preferLeastUsed: boolean, next: () => number): PoolProfile[] {
  if (!preferLeastUsed) return shuffle([...pool], next);
  const sorted = [...pool].sort((a, b) => a.useCount - b.useCount || byId(a, b));
  const out: PoolProfile[] = [];
  for (let i = 0; i < sorted.length; ) {
    let j = i;
    while (j < sorted.length && sorted[j].useCount === sorted[i].useCount) j++;
    out.push(...shuffle(sorted.slice(i, j), next));
    i = j;
  }
  return out;
}

const entry = (t: ApplyTarget, p: PoolProfile, reuse: boolean): PlanEntry => ({
  key: targetKey(t),
  device: t.name,
  kind: 'v2_param',
  profileId: p.id,
  name: p.name,
  hostIp: t.hostIp,
  apiPort: t.apiPort,
  reuse,
  usedBefore: p.useCount > 0,
});

const split = (targets: ApplyTarget[]) => ({
  usable: targets.filter((t) => !t.unavailable),
  skipped: targets.filter((t) => t.unavailable).map((t) => ({ device: t.name, reason: t.unavailable as string })),
});

// "每台不重复" is taken but changes nothing: reuse happens only when targets outnumber the pool.
export function randomPlan(targets: ApplyTarget[], pool: PoolProfile[], opts: { preferLeastUsed: boolean; unique?: boolean }): ApplyPlan {
  const { usable, skipped } = split(targets);
  if (!pool.length) return { entries: [], skipped: [...skipped, ...usable.map((t) => ({ device: t.name, reason: '没有可用的V2 参数' }))] };
  const order = poolOrder(pool, opts.preferLeastUsed, lcg(1));
  return { entries: usable.map((t, i) => entry(t, order[i % order.length], i >= order.length)), skipped };
}

/** Pick mode: the i-th usable target gets the i-th pick; extra picks are unused. */
export function pickPlan(targets: ApplyTarget[], picks: PoolProfile[]): ApplyPlan {
  const { usable, skipped } = split(targets);
  const n = Math.min(usable.length, picks.length);
  return { entries: usable.slice(0, n).map((t, i) => entry(t, picks[i], false)), skipped };
}

/** The refusal of a pick plan with too few picks, else null. */
export function pickShortage(usableCount: number, picks: number): string | null {
  return picks < usableCount ? `${usableCount} 台云机需要 ${usableCount} 个参数,当前只选了 ${picks} 个` : null;
}

/** Gives one entry another profile; returns the new plan and the seed the next re-roll starts from. */
export function reroll(plan: ApplyPlan, index: number, pool: PoolProfile[], seed: number): { plan: ApplyPlan; seed: number } {
  const nextSeed = (seed + REROLL_STEP) % TWO_32;
  const current = plan.entries[index];
  if (!current || !pool.length) return { plan, seed: nextSeed };
  const next = lcg(nextSeed);
  const others = new Set(plan.entries.filter((_, i) => i !== index).map((e) => e.profileId));
  const free = pool.filter((p) => !others.has(p.id));
  const candidates = (free.length ? free : pool).filter((p) => p.id !== current.profileId);
  const chosen = candidates.length ? shuffle([...candidates], next)[0] : shuffle([...pool], next)[0];
  const entries = plan.entries.map((e, i) =>
    i === index ? { ...e, profileId: chosen.id, name: chosen.name, usedBefore: chosen.useCount > 0, reuse: others.has(chosen.id) } : e,
  );
  return { plan: { ...plan, entries }, seed: nextSeed };
}
