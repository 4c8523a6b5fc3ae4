import { describe, expect, it } from 'vitest';
import { keepEqualMap, keepEqualRecords } from '../../../../store/modules/sameRecords';

describe('list answers equal to what is shown', () => {
  const a = { id: 'a', status: 'running', n: 1 };
  const b = { id: 'b', status: 'stopped', n: 2 };
  it('keeps the shown list or its equal records, and takes changed ones', () => {
    const shown = [a, b];
    expect(keepEqualRecords(shown, [{ ...a }, { ...b }])).toBe(shown);
    const changed = keepEqualRecords(shown, [{ ...a }, { ...b, status: 'running' }]);
    expect(changed).not.toBe(shown);
    expect(changed[0]).toBe(a);
    expect(changed[1]).toEqual({ ...b, status: 'running' });
    const reordered = keepEqualRecords(shown, [{ ...b }, { ...a }]);
    expect(reordered).not.toBe(shown);
    expect(reordered[0]).toBe(b);
    expect(reordered[1]).toBe(a);
    expect(keepEqualRecords(shown, [{ ...a }])).toEqual([a]);
    const fresh = [{ ...a }];
    expect(keepEqualRecords([], fresh)).toBe(fresh);
  });

  it.each([
    ['the same entries in another order', { b: '2', a: '1' }, true],
    ['a changed value', { a: '1', b: '3' }, false],
    ['an entry more', { a: '1', b: '2', c: '3' }, false],
    ['an entry less', { a: '1' }, false],
    ['another key of the same count', { a: '1', c: '2' }, false],
  ])('keeps the shown name map for %s only when equal', (_case, fresh: Record<string, string>, kept) => {
    const shown = { a: '1', b: '2' };
    const out = keepEqualMap(shown, fresh);
    expect(out).toBe(kept ? shown : fresh);
  });
});
