import { describe, expect, it } from 'vitest';
import { rowWindow } from '../useRowWindow';

describe('rowWindow', () => {
  const even = Array.from({ length: 200 }, () => 50);
  it.each([
    // [heights, top, view height, margin rows, expected]
    ['the top of a long list', even, 0, 360, 2, { from: 0, to: 10, before: 0, after: 190 * 50 }],
    ['scrolled into the middle', even, 1000, 360, 2, { from: 18, to: 30, before: 18 * 50, after: 170 * 50 }],
    ['a row cut by the top edge is drawn', even, 1025, 360, 0, { from: 20, to: 28, before: 20 * 50, after: 172 * 50 }],
    ['the end of the list', even, 200 * 50 - 360, 360, 3, { from: 189, to: 200, before: 189 * 50, after: 0 }],
    ['fewer rows than the box holds', [40, 58, 40], 0, 360, 6, { from: 0, to: 3, before: 0, after: 0 }],
    ['no rows', [], 500, 360, 6, { from: 0, to: 0, before: 0, after: 0 }],
    ['rows of different heights', [32, 50, 32, 50, 32, 50], 60, 50, 0, { from: 1, to: 3, before: 32, after: 132 }],
  ])('%s', (_name, heights, top, height, margin, want) => {
    const w = rowWindow(heights as number[], top as number, height as number, margin as number);
    expect(w).toEqual(want);
    const hs = heights as number[];
    expect(w.before + hs.slice(w.from, w.to).reduce((a, b) => a + b, 0) + w.after).toBe(hs.reduce((a, b) => a + b, 0));
  });
});
