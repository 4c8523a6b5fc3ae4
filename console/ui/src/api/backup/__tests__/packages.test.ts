import { describe, expect, it } from 'vitest';
import {
  diskShortfall,
  formatBackupTime,
  formatBarSize,
  isIncomplete,
  listedPackage,
  packageRecords,
  parseSizeText,
  rejectedNames,
  sourceInstanceName,
} from '../packages';
import { parseMeta, withGeneration, withNote, withoutPackage } from '../packageMeta';
import { PartialRecords, resumeDecision } from '../downloadResume';

describe('backup packages', () => {
  it.each([
    ['532K', 532 * 1024],
    ['0B', 0],
    ['1.5G', 1.5 * 1024 ** 3],
    ['10MiB', 10 * 1024 ** 2],
    ['2tb', 2 * 1024 ** 4],
    ['12', 0],
    ['', 0],
    ['abc', 0],
  ])('reads the size text %s', (text, bytes) => {
    expect(parseSizeText(text)).toBe(bytes);
  });

  it.each([
    ['a.tar.gz', '1K', false],
    ['a.TGZ', '1K', false],
    ['a.imbp', '3M', false],
    ['a.tar.gz', '0B', true],
    ['a.tar.gz.tmp', '5M', true],
    ['a.zip', '5M', true],
  ])('marks %s (%s) incomplete: %s', (name, size, incomplete) => {
    expect(isIncomplete(name, size)).toBe(incomplete);
  });

  it('finds the source instance only in the automatic form', () => {
    expect(sourceInstanceName('phone-a-2026010203-ab12cd.tar.gz')).toBe('phone-a');
    expect(sourceInstanceName('phone-a-20260102-ab12cd.tar.gz')).toBeNull();
    expect(sourceInstanceName('-2026010203-ab12cd.tar')).toBeNull();
    expect(sourceInstanceName('x-2026010203-ab12c.tar')).toBeNull();
  });

  it('builds records with notes and generations', () => {
    const phones = [{ name: 'phone-a', androidType: 'V3' }, { name: 'phone-b', androidType: 'V2' }];
    const list = [
      { name: 'phone-a-2026010203-ab12cd.tar.gz', size: '1.2G', mtimestamp: 1700000000 },
      { name: 'phone-b-2026010203-ab12cd.tar.gz', size: '1K', mtimestamp: 1 },
      { name: 'phone-a-20260102-ab12cd.tar.gz', size: '1K', mtimestamp: 1 },
      { name: 'mine.tar.gz', size: '1K', mtimestamp: 1 },
    ];
    const recs = packageRecords(list, { 'mine.tar.gz': { note: 'n', generation: 'v3' } }, phones);
    expect(recs.map((r) => r.generation)).toEqual(['v3', 'v2', 'unknown', 'v3']);
    expect(recs[0]).toMatchObject({ sizeBytes: Math.round(1.2 * 1024 ** 3), backedUpAt: 1700000000000, note: '' });
    expect(recs[3].note).toBe('n');
  });

  it('formats bar sizes, times and the disk shortfall', () => {
    expect(formatBarSize(0)).toBe('0.00B');
    expect(formatBarSize(1536)).toBe('1.50K');
    expect(formatBarSize(1024 ** 3)).toBe('1.00G');
    const gib = 1024 ** 3;
    expect(formatBarSize(diskShortfall([{ sizeBytes: 3 * gib }], 2 * gib))).toBe('1.00G');
    expect(diskShortfall([{ sizeBytes: 3 * gib }], 0)).toBe(0);
    expect(diskShortfall([{ sizeBytes: gib }], 2 * gib)).toBe(0);
    const now = new Date(2026, 5, 1).getTime();
    expect(formatBackupTime(new Date(2026, 0, 2, 3, 4).getTime(), now)).toBe('01-02 03:04');
    expect(formatBackupTime(new Date(2025, 11, 31, 23, 5).getTime(), now)).toBe('2025-12-31 23:05');
  });

  it('refuses names the platform cannot hold', () => {
    expect(rejectedNames(['a/b.tar.gz', 'ok.tar.gz', 'c:d.tar'], 'Mozilla X11 Linux')).toEqual(['a/b.tar.gz']);
    expect(rejectedNames(['a/b', 'ok.tar.gz', 'c:d.tar', 'CON.tar', 'x.', 'com1'], 'Windows NT')).toEqual(['a/b', 'c:d.tar', 'CON.tar', 'x.', 'com1']);
  });

  it('matches an export name with or without its extension', () => {
    expect(listedPackage('hc-1', ['hc-1.tar.gz'])).toBe(true);
    expect(listedPackage('hc-1.tar.gz', ['hc-1.tar.gz'])).toBe(true);
    expect(listedPackage('hc-2', ['hc-1.tar.gz'])).toBe(false);
  });
});

describe('package notes and generations', () => {
  it('keeps only usable entries when reading', () => {
    const text = JSON.stringify({ b1: { p1: { note: '', generation: 'v9' }, p2: { note: 'x', generation: 'v2' }, p3: 4 }, b2: [], b3: { p: {} } });
    expect(parseMeta(text)).toEqual({ b1: { p2: { note: 'x', generation: 'v2' } } });
    expect(parseMeta('{not json')).toEqual({});
  });

  it('a blank note removes the note and keeps the generation', () => {
    let t = withGeneration({}, 'b', 'p', 'v3');
    t = withNote(t, 'b', 'p', '  hi ');
    expect(t).toEqual({ b: { p: { note: 'hi', generation: 'v3' } } });
    t = withNote(t, 'b', 'p', '   ');
    expect(t).toEqual({ b: { p: { generation: 'v3' } } });
    expect(withoutPackage(t, 'b', 'p')).toEqual({});
    expect(withNote({}, 'b', 'p', ' ')).toEqual({});
  });
});

describe('resuming a download', () => {
  const pkg = { box: 'b1', name: 'a.tar.gz', mtimestamp: 100, size: '5M' };
  it.each([
    [false, undefined, 'fresh'],
    [true, pkg, 'resume'],
    [true, undefined, 'restart'],
    [true, { ...pkg, mtimestamp: 101 }, 'restart'],
    [true, { ...pkg, box: 'b2' }, 'restart'],
    [true, { ...pkg, size: '6M' }, 'restart'],
  ] as const)('partial %s with origin %j -> %s', (has, origin, decision) => {
    expect(resumeDecision(has, origin, pkg)).toBe(decision);
  });

  it('records and forgets the origin per folder', () => {
    const data = new Map<string, string>();
    const store = { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) };
    const r = new PartialRecords(store);
    r.started('/d/', pkg);
    expect(r.get('/d', 'a.tar.gz')).toEqual(pkg);
    r.forget('/d', 'a.tar.gz');
    expect(r.get('/d', 'a.tar.gz')).toBeUndefined();
    const broken = new PartialRecords({ getItem: () => { throw new Error('x'); }, setItem: () => { throw new Error('x'); } });
    broken.started('/d', pkg);
    expect(broken.get('/d', 'a.tar.gz')).toBeUndefined();
  });
});
