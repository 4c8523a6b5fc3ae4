// The one random source of gesture variation; tests seed it so that planned rounds repeat.
let source: () => number = Math.random;

export const uniform = (): number => source();

// A small seeded generator (mulberry32): enough spread for jitter, and the same sequence for the same seed.
export function seedRandom(seed: number): void {
  let a = seed >>> 0;
  source = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function resetRandom(): void {
  source = Math.random;
}
