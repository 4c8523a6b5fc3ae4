// One random source for generated personal data: seedable so a test or a reproduction gets the same numbers,
// seeded from the platform's generator otherwise.
export interface RandomSource {
  // A number in [0, 1).
  next(): number;
}

// mulberry32: small, fast and good enough for sample data (never for secrets).
export function seededRandom(seed: number): RandomSource {
  let a = seed >>> 0;
  return {
    next() {
      a = (a + 0x6d2b79f5) >>> 0;
      let t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    },
  };
}

export function platformRandom(): RandomSource {
  const seed = new Uint32Array(1);
  crypto.getRandomValues(seed);
  return seededRandom(seed[0]);
}

export const randomInt = (r: RandomSource, min: number, max: number): number => min + Math.floor(r.next() * (max - min + 1));
export const pick = <T>(r: RandomSource, list: readonly T[]): T => list[Math.floor(r.next() * list.length)];
export const digits = (r: RandomSource, n: number): string => Array.from({ length: n }, () => String(randomInt(r, 0, 9))).join('');
