import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { textHandover } from '../textHandover';

describe('the code editor handing its text over', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup() {
    let doc = '';
    const sent: string[] = [];
    const reads = { n: 0 };
    const h = textHandover(
      () => (reads.n++, doc),
      (t) => sent.push(t),
      10,
      250,
    );
    const type = (t: string) => {
      doc = t;
      h.changed(t.length);
    };
    return { h, sent, reads, type };
  }

  it('hands a small text over at once and a large one after typing pauses, read once', () => {
    const { h, sent, reads, type } = setup();
    type('{"a":1}');
    expect(sent).toEqual(['{"a":1}']);
    type('{"a":12345}');
    type('{"a":123456}');
    vi.advanceTimersByTime(249);
    expect(sent).toHaveLength(1);
    type('{"a":1234567}');
    vi.advanceTimersByTime(249);
    expect(sent).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual(['{"a":1}', '{"a":1234567}']);
    expect(reads.n).toBe(2);
    expect(h.isLast('{"a":1234567}')).toBe(true);
  });

  it('flush hands a pending change over now; cancel drops it; nothing pending, nothing sent', () => {
    const { h, sent, type } = setup();
    h.flush();
    expect(sent).toEqual([]);
    type('{"a":12345}');
    h.flush();
    expect(sent).toEqual(['{"a":12345}']);
    vi.advanceTimersByTime(1000);
    expect(sent).toHaveLength(1);
    type('{"a":123456}');
    expect(h.isLast('{"a":12345}')).toBe(false);
    h.cancel();
    vi.advanceTimersByTime(1000);
    expect(sent).toHaveLength(1);
    expect(h.isLast('{"a":123456}')).toBe(false);
  });
});
