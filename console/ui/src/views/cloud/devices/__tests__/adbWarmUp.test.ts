import { describe, expect, it, vi } from 'vitest';
import { adbWarmUp } from '../wall/adbWarmUp';

describe('adb warm-up', () => {
  const A = '10.0.0.1:5555';
  const B = '10.0.0.2:5555';
  const C = '10.0.0.3:5555';
  const cases: { name: string; listings: string[][]; fails?: number[]; calls: string[][] }[] = [
    { name: 'one listing: its targets once', listings: [[A, B]], calls: [[A, B]] },
    { name: 'boxes listed one after another: each new one warmed as it shows up', listings: [[A], [A, B], [A, B, C]], calls: [[A], [B], [C]] },
    { name: 'the same listing again: nothing more', listings: [[A, B], [B, A]], calls: [[A, B]] },
    { name: 'nothing running, duplicates and blanks: only real targets, once', listings: [[], [A, A, '']], calls: [[A]] },
    { name: 'a failed warm-up: the next listing tries again', listings: [[A], [A]], fails: [0], calls: [[A], [A]] },
  ];
  it.each(cases)('$name', async ({ listings, fails = [], calls }) => {
    let n = 0;
    const warm = vi.fn(async (targets: string[]) => {
      if (fails.includes(n++) && targets.length) throw new Error('adb missing');
    });
    const w = adbWarmUp(warm);
    for (const l of listings) await w.note(l);
    expect(warm.mock.calls.map((c) => c[0])).toEqual(calls);
  });

  it('a listing while one is warming asks only for the targets not yet asked for', async () => {
    let release: () => void = () => {};
    const warm = vi.fn((targets: string[]) => (targets.includes(A) ? new Promise<void>((r) => (release = r)) : Promise.resolve()));
    const w = adbWarmUp(warm);
    const first = w.note([A]);
    await w.note([A, B]);
    release();
    await first;
    expect(warm.mock.calls.map((c) => c[0])).toEqual([[A], [B]]);
  });
});
