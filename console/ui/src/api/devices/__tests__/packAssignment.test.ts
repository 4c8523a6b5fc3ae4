import { describe, expect, it } from 'vitest';
import { assignPacks, nextSeed, poolShortage, type PackCandidate } from '../packAssignment';
import { fakeAppWriteSet, FAKE_APP_CATEGORIES, FAKE_APP_LIST, FAKE_APP_MARKETS, FAKE_APP_PRESETS, withVersions } from '../fakeAppChoice';
import { fakeAppBatches } from '../fakeApps';

const pack = (name: string, useCount = 0): PackCandidate => ({ key: `lib:${name}`, kind: 'library', ref: name, name, androidVer: 13, useCount });
const devices = (n: number) => Array.from({ length: n }, (_, i) => ({ key: `c${i}`, label: `机${i}` }));

describe('model pack assignment', () => {
  it('three instances, two ticked packs: short by one without reuse; with it the third reuses the first', () => {
    const r = assignPacks(devices(3), [pack('A'), pack('B')], 'ordered', 1);
    expect(r.assignments.map((a) => [a.deviceKey, a.pack.name, a.reuse])).toEqual([['c0', 'A', false], ['c1', 'B', false], ['c2', 'A', true]]);
    expect(r).toMatchObject({ reused: 1, ranOut: true });
    expect(poolShortage(r, 3, false)).toBe('机型包还差 1 个；勾选「允许复用」可继续');
    expect(poolShortage(r, 3, true)).toBeNull();
    expect(poolShortage(assignPacks(devices(2), [pack('A'), pack('B'), pack('C')], 'ordered', 1), 2, false)).toBeNull();
  });

  it('one candidate or "same" mode gives every instance that pack; nothing without instances or packs', () => {
    expect(assignPacks(devices(3), [pack('A')], 'random', 9).assignments.map((a) => a.pack.name)).toEqual(['A', 'A', 'A']);
    expect(assignPacks(devices(2), [pack('A'), pack('B')], 'same', 9).assignments.map((a) => a.pack.name)).toEqual(['A', 'A']);
    expect(assignPacks([], [pack('A')], 'ordered', 1).assignments).toEqual([]);
    expect(assignPacks(devices(2), [], 'ordered', 1)).toEqual({ assignments: [], reused: 0, ranOut: false });
  });

  it('random order: the LCG Fisher–Yates, the same for the same seed, another for the next seed', () => {
    const pool = ['A', 'B', 'C', 'D', 'E'].map((n) => pack(n));
    const names = (seed: number) => assignPacks(devices(5), pool, 'random', seed).assignments.map((a) => a.pack.name);
    // seed 1 draws 0.2365, 0.3693, 0.5042, 0.7049: positions 4, 3, 2, 1 each swap with 1
    expect(names(1)).toEqual(['A', 'C', 'D', 'E', 'B']);
    expect(names(1)).toEqual(names(1));
    expect(names(nextSeed(1))).not.toEqual(names(1));
    expect(nextSeed(2147483646)).toBe(0);
  });

  it('little-used first: use counts ascending, ties shuffled among themselves only', () => {
    const pool = [pack('甲', 2), pack('乙', 0), pack('丙', 5), pack('丁', 0), pack('戊', 2)];
    for (const seed of [1, 2, 3, 99]) {
      const got = assignPacks(devices(5), pool, 'random-little-used', seed).assignments.map((a) => a.pack.useCount);
      expect(got).toEqual([0, 0, 2, 2, 5]);
    }
  });
});

describe('fake app list and writes', () => {
  it('holds 100 regular and 10 system apps, in the listed categories', () => {
    expect(FAKE_APP_LIST).toHaveLength(110);
    expect(FAKE_APP_LIST.filter((a) => a.category === 'system')).toHaveLength(10);
    expect(new Set(FAKE_APP_LIST.map((a) => a.pkg)).size).toBe(110);
    const keys = FAKE_APP_CATEGORIES.map((c) => c.key);
    expect(FAKE_APP_LIST.every((a) => keys.includes(a.category) && a.versionCode >= 1)).toBe(true);
  });

  it('all 110 as a replace: three batches (50, 50, 10 system), clear on the first; delete writes hiding rules', () => {
    const set = fakeAppWriteSet('replace', [...FAKE_APP_LIST]);
    const batches = fakeAppBatches(set);
    expect(batches.map((b) => [b.fakeapps.length, b.systemapps.length, b.clear])).toEqual([[50, 0, true], [50, 0, false], [0, 10, false]]);
    expect(fakeAppWriteSet('append', [FAKE_APP_LIST[0]])).toEqual({ fakeapps: [{ pkg: 'com.tencent.mm', label: '微信', versionCode: FAKE_APP_LIST[0].versionCode, versionName: FAKE_APP_LIST[0].versionName }], systemapps: [] });
    expect(fakeAppWriteSet('delete', ['com.a', 'com.b'])).toEqual({ fakeapps: [{ pkg: 'com.a', action: 'delete' }, { pkg: 'com.b', action: 'delete' }] });
  });

  it('presets name 20, 14 and 15 listed packages; markets are sorted', () => {
    const listed = new Set(FAKE_APP_LIST.map((a) => a.pkg));
    expect(FAKE_APP_PRESETS.map((p) => [p.label, p.pkgs.length, new Set(p.pkgs).size, p.pkgs.every((k) => listed.has(k))])).toEqual([
      ['出海常用 20 个', 20, 20, true],
      ['东南亚 14 个', 14, 14, true],
      ['国内主流 15 个', 15, 15, true],
    ]);
    expect(FAKE_APP_MARKETS).toEqual(['BR', 'CN', 'EU', 'GLOBAL', 'ID', 'JP', 'KR', 'MY', 'PH', 'RU', 'SEA', 'SG', 'TH', 'TW', 'US', 'VN']);
  });

  it('sends a selected row\'s edited version name and code; a code below 1 or not whole keeps the row\'s own', () => {
    const [mm, qq, gms] = ['com.tencent.mm', 'com.tencent.mobileqq', 'com.google.android.gms'].map((k) => FAKE_APP_LIST.find((a) => a.pkg === k)!);
    const versions = new Map([
      [mm.pkg, { versionName: ' 9.9.9 ', versionCode: 990909 }],
      [qq.pkg, { versionName: '', versionCode: 0 }],
      [gms.pkg, { versionName: '25.1.0', versionCode: 2.5 }],
    ]);
    const set = fakeAppWriteSet('append', withVersions([mm, qq, gms], versions));
    expect(set.fakeapps).toEqual([
      { pkg: mm.pkg, label: mm.label, versionName: '9.9.9', versionCode: 990909 },
      { pkg: qq.pkg, label: qq.label, versionName: qq.versionName, versionCode: qq.versionCode },
    ]);
    expect(set.systemapps).toEqual([{ pkg: gms.pkg, label: gms.label, versionName: '25.1.0', versionCode: gms.versionCode }]);
  });
});

