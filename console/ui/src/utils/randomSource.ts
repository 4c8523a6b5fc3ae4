// The one random source of the instance dialogs' generated data (spread points, random fills, version jitter).
// Unseeded it is Math.random; seeding (tests, repeatable runs) switches it to the linear congruential generator
// below, so a seed reproduces every draw in order.

export type Random = () => number;

// state = seed as unsigned 32 bits (1 when 0); next = (1664525 × state + 1013904223) mod 2^32; value = next / 2^32.
export function lcgRandom(seed: number): Random {
  let state = seed >>> 0 || 1;
  return () => {
    state = (Math.imul(1664525, state) + 1013904223) >>> 0;
    return state / 4294967296;
  };
}

let current: Random = Math.random;

export const random: Random = () => current();

export function seedRandom(seed: number | null): void {
  current = seed === null ? Math.random : lcgRandom(seed);
}

// Fisher–Yates from the last position down, in place.
export function shuffleInPlace<T>(items: T[], rng: Random = random): T[] {
  for (let i = items.length - 1; i >= 1; i--) {
    const j = Math.floor(rng() * (i + 1));
    [items[i], items[j]] = [items[j], items[i]];
  }
  return items;
}

// An integer in [min, max], both ends included.
export const randomInt = (rng: Random, min: number, max: number): number => min + Math.floor(rng() * (max - min + 1));
export const pick = <T>(rng: Random, list: readonly T[]): T => list[Math.floor(rng() * list.length)];
export const digits = (rng: Random, n: number): string => Array.from({ length: n }, () => String(randomInt(rng, 0, 9))).join('');
