import { describe, expect, it } from 'vitest';
import { lcgRandom, random, seedRandom, shuffleInPlace } from '../../../utils/randomSource';
import shipped from '../../../assets/data/appCatalogue.json';
import {
  CATALOGUE_CATEGORIES,
  catalogueStats,
  cataloguePool,
  checkSimEntries,
  jitterEntry,
  randomFill,
  readStoredEntries,
  versionCodeFromName,
  type Catalogue,
  type SimEntry,
} from '../appSimRules';

const catalogue: Catalogue = {
  meta: { generatedAt: '2026-11-30' },
  apps: [
    { pkg: 'com.a', name: 'A', region: 'cn', category: 'social', versionName: '8.0.78' },
    { pkg: 'com.b', name: 'B', storeLabel: 'Bee', region: 'overseas', category: 'video', versionName: '29.0.0' },
    { pkg: 'com.c', name: 'C', region: 'overseas', category: 'system', versionName: '1.2' },
    { pkg: 'com.d', name: 'D', region: 'cn', category: 'video', unresolved: true },
    { pkg: 'com.e', name: 'E', region: 'overseas', category: 'game', versionName: '3.1.4' },
  ],
};

describe('catalogue', () => {
  it('counts and pools by region, categories and system', () => {
    expect(catalogueStats(catalogue)).toEqual({ generatedAt: '2026-11-30', total: 5, resolved: 4, unresolved: 1, cn: 2, overseas: 3 });
    const pool = (r: 'cn' | 'overseas' | 'all', cats: string[], sys: boolean) => cataloguePool(catalogue, r, cats, sys).map((a) => a.pkg);
    expect(pool('all', [], false)).toEqual(['com.a', 'com.b', 'com.e']);
    expect(pool('all', [], true)).toEqual(['com.a', 'com.b', 'com.c', 'com.e']);
    expect(pool('overseas', ['video', 'system'], true)).toEqual(['com.b', 'com.c']);
    expect(pool('cn', ['video'], false)).toEqual([]);
  });

  it('the shipped catalogue: distinct valid packages in the known categories, a version unless unresolved', () => {
    const c = shipped as Catalogue;
    const keys = CATALOGUE_CATEGORIES.map((k) => k.key);
    expect(new Set(c.apps.map((a) => a.pkg)).size).toBe(c.apps.length);
    expect(c.apps.filter((a) => !/^[A-Za-z][A-Za-z0-9_]*(\.[A-Za-z0-9_]+)+$/.test(a.pkg) || !a.name.trim() || !keys.includes(a.category))).toEqual([]);
    expect(c.apps.filter((a) => !!a.unresolved === !!a.versionName)).toEqual([]);
    expect(catalogueStats(c)).toMatchObject({ total: 430, cn: 212, overseas: 218, unresolved: 51 });
    expect(keys.map((k) => c.apps.filter((a) => a.category === k).length)).toEqual([66, 60, 39, 54, 77, 39, 55, 32, 8]);
  });

  it('random fill: clamps the count, labels by store label, warns on a short or empty pool', () => {
    const pool = cataloguePool(catalogue, 'all', [], false);
    const full = randomFill(pool, 99, lcgRandom(7));
    expect(full.entries.map((e) => e.pkg).sort()).toEqual(['com.a', 'com.b', 'com.e']);
    expect(full.warning).toBe('当前条件可用 3 条，少于想要的 50 条，已全部填入');
    expect(full.entries.find((e) => e.pkg === 'com.b')).toEqual({ pkg: 'com.b', label: 'Bee', versionCode: '290000', versionName: '29.0.0' });
    const one = randomFill(pool, 0, lcgRandom(7));
    expect(one.entries).toHaveLength(1);
    expect(one.warning).toBeUndefined();
    expect(randomFill([], 5)).toEqual({ entries: [], warning: '当前地区/分类下没有可用的应用（库里缺少版本数据）' });
  });
});

describe('version codes and jitter', () => {
  it.each([
    ['8.0.78', 80078],
    ['29.0.0', 290000],
    ['beta', 1],
    ['0.0', 1],
    ['1.2.3.4.5.6', 10203040],
    ['12.5.1-release', 120501],
    ['123.456.789.1', 123456789],
    ['', 1],
  ])('%j → %i', (name, code) => expect(versionCodeFromName(name)).toBe(code));

  it('moves one of the last two parts by 1–3 (never below 0), keeps the suffix, nudges the code', () => {
    const base: SimEntry = { pkg: 'com.a', label: 'A', versionCode: '', versionName: '8.0.78-beta' };
    for (let seed = 1; seed < 200; seed++) {
      const j = jitterEntry(base, lcgRandom(seed));
      const [maj, mid, rest] = j.versionName.split('.');
      expect(maj).toBe('8');
      expect(rest.endsWith('-beta')).toBe(true);
      const moved = Math.abs(Number(mid) - 0) + Math.abs(Number(rest.replace('-beta', '')) - 78);
      expect(moved).toBeGreaterThanOrEqual(0);
      expect(moved).toBeLessThanOrEqual(3);
      const code = Number(j.versionCode);
      expect(code).not.toBe(80078);
      expect(Math.abs(code - 80078)).toBeLessThanOrEqual(Math.ceil(80078 * 0.005) + 1);
    }
    expect(jitterEntry({ ...base, versionName: '7', versionCode: '1' }, lcgRandom(3))).toEqual({ ...base, versionName: '7', versionCode: '2' });
    expect(jitterEntry({ ...base, versionName: 'beta', versionCode: '290000' }, lcgRandom(3)).versionName).toBe('beta');
  });
});

describe('entries', () => {
  const e = (pkg: string, label = 'L', versionCode = '1', versionName = '1.0'): SimEntry => ({ pkg, label, versionCode, versionName });
  it.each([
    [[], '请至少填写一条模拟应用'],
    [Array.from({ length: 51 }, (_, i) => e(`com.a${i}`)), '一次最多写入 50 条'],
    [[e('com.a'), e(' ')], '第 2 条：请填写包名'],
    [[e('noDot')], '第 1 条：包名格式不正确（如 com.example.app）'],
    [[e('1com.a')], '第 1 条：包名格式不正确（如 com.example.app）'],
    [[e('com.a'), e(' com.a ')], '第 2 条：包名 com.a 重复'],
    [[e('com.a', ' ')], '第 1 条：请填写应用名称'],
    [[e('com.a', 'L', '')], '第 1 条：请填写版本号'],
    [[e('com.a', 'L', '1.0')], '第 1 条：版本号需为数字（如 290000）'],
    [[e('com.a', 'L', '1', '')], '第 1 条：请填写版本名称'],
    [[e('com.a_b.c9')], null],
  ])('check %#', (entries, message) => expect(checkSimEntries(entries)).toBe(message));

  it('reads the stored list leniently', () => {
    expect(readStoredEntries([null, 3, [], { pkg: 'com.a', versionCode: 12 }, { pkg: '', label: '' }])).toEqual([{ pkg: 'com.a', label: '', versionCode: '12', versionName: '' }]);
    expect(readStoredEntries('x')).toEqual([]);
  });
});

describe('random source', () => {
  it('the seeded generator is the 32-bit LCG and a seed repeats the draws', () => {
    const r = lcgRandom(1);
    expect(r()).toBe(((1664525 + 1013904223) >>> 0) / 2 ** 32);
    expect(lcgRandom(0)()).toBe(lcgRandom(1)());
    seedRandom(42);
    const a = [random(), random()];
    seedRandom(42);
    expect([random(), random()]).toEqual(a);
    seedRandom(null);
    expect(shuffleInPlace([1, 2, 3, 4], lcgRandom(5)).sort()).toEqual([1, 2, 3, 4]);
  });
});
