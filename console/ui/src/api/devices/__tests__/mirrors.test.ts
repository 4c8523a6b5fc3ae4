import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installShell, removeShell } from '../../../test/fakeShell';
import {
  clearMirrorMemory,
  containerFit,
  fitsBox,
  instanceImageVersion,
  isV3Image,
  listMirrors,
  mirrorLabel,
  v3Fit,
  versionList,
  versionOf,
  versionSummary,
  type Mirror,
} from '../mirrors';

const img = (name: string, ttype: string, os_ver: string, extra: Partial<Mirror> = {}): Mirror => ({ name, url: `reg/${name}:${os_ver}`, ttype, os_ver, ...extra });

describe('image rules', () => {
  it.each([
    ['AND12', 12],
    [' and13 ', 13],
    ['14', 14],
    ['abc', 0],
    ['', 0],
  ])('version of %j is %i', (t, v) => expect(versionOf(t)).toBe(v));

  it('tells V3 images and fits them to box models', () => {
    expect(isV3Image(img('a', 'q1_v3', '13'))).toBe(true);
    expect(isV3Image(img('a', 'q1', '13', { sys_ver: '5' }))).toBe(true);
    expect(isV3Image(img('a', 'q1', '13'))).toBe(false);
    expect(fitsBox(img('a', 'P1_v2', '13'), 'P1S')).toBe(true);
    expect(fitsBox(img('a', 'q1', '13'), 'P1S')).toBe(false);
    expect(fitsBox(img('a', 'q1', '13'), 'Q1')).toBe(true);
    expect(fitsBox(img('a', 'x9', '13', { ttype2: ['q2'] }), 'q2')).toBe(true);
    expect(fitsBox(img('a', 'x9', '13'), 'q2')).toBe(false);
    expect(fitsBox(img('a', 'x9', '13'), '')).toBe(true);
    const list = [img('v3', 'q1_v3', '13'), img('c', 'q1', '12')];
    expect(v3Fit(list, 'q1').map((m) => m.name)).toEqual(['v3']);
    expect(containerFit(list, 'q1').map((m) => m.name)).toEqual(['c']);
    expect(versionList([img('x', 'q1', '9'), img('y', 'q1', '120')])).toEqual([17, 16, 15, 14, 13, 12, 11, 10, 9]);
    expect(mirrorLabel(img('QLMOS-13', 'q1', 'and13', { is_test: 1 }))).toBe('QLMOS-13 (安卓 13) · 测试');
  });

  it('finds the version of an instance image by URL, else by name', () => {
    const list = [img('QLMOS-13-v1.2', 'q1', '13'), img('base12', 'q1', '12')];
    expect(instanceImageVersion('reg/base12:12', list)).toBe(12);
    expect(instanceImageVersion('other/qlmos-13:latest', list)).toBe(13);
    expect(instanceImageVersion('nothing', list)).toBe(0);
    expect(versionSummary([13, 13, 0])).toEqual({ version: 13, mixed: false, unknown: 1 });
    expect(versionSummary([12, 13])).toEqual({ version: 0, mixed: true, unknown: 0 });
  });
});

describe('mirror cache', () => {
  let calls = 0;
  beforeEach(() => {
    vi.useFakeTimers({ now: 10_000_000_000 });
    localStorage.clear();
    clearMirrorMemory();
    calls = 0;
    installShell(async (cmd) => {
      if (cmd !== 'list_android_mirrors') return null;
      calls += 1;
      return [img(`n${calls}`, 'q1', '13')];
    });
  });
  afterEach(() => {
    removeShell();
    vi.useRealTimers();
  });

  it('fetches once, serves a fresh entry, refreshes a 2-hour-old one in the background', async () => {
    const [a, b] = await Promise.all([listMirrors(), listMirrors()]);
    expect(a).toBe(b);
    expect(calls).toBe(1);
    await vi.advanceTimersByTimeAsync(2 * 3600 * 1000);
    clearMirrorMemory();
    expect((await listMirrors()).map((m) => m.name)).toEqual(['n1']);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toBe(2);
    expect((await listMirrors()).map((m) => m.name)).toEqual(['n2']);
  });
});
