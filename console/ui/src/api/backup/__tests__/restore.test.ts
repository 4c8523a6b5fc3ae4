import { describe, expect, it } from 'vitest';
import { ProgressTracker, formatDuration, parseFrameText } from '../progress';
import {
  automaticBackupName,
  backupNameIssue,
  batchNames,
  customNameStat,
  customOverflow,
  freeName,
  isNameConflict,
  plannedNames,
  restoreBase,
  restoreEstimateMs,
} from '../naming';
import { chosenSlotNotes, defaultSlot, failureOutcome, plannedRoute, selfDownloadUrl, slotCells } from '../restorePlan';

describe('progress tracker', () => {
  it('export: pack 5/10 holds 90 % and never goes back', () => {
    let t = 0;
    const tr = new ProgressTracker('export', () => t);
    tr.apply({ stage: 'config' });
    expect(tr.state.percent).toBe(2);
    tr.apply({ stage: 'snapshot' });
    expect(tr.state.indeterminate).toBe(true);
    tr.apply({ stage: 'gzip' });
    expect(tr.state).toMatchObject({ percent: 20, indeterminate: true, group: 'compress' });
    t = 1000;
    tr.apply({ stage: 'pack', current: 5, total: 10, msg: 'packing' });
    expect(tr.state).toMatchObject({ percent: 90, msg: 'packing', doneBytes: 5, totalBytes: 10, elapsedMs: 1000 });
    expect(tr.state.remainingMs).toBe(Math.round((1000 * 10) / 90));
    tr.apply({ stage: 'pack', current: 1, total: 10 });
    expect(tr.state.percent).toBe(90);
    tr.apply({ stage: 'nonsense', current: 9, total: 10 });
    expect(tr.state.stage).toBe('pack');
    tr.apply({ stage: 'complete', exportName: 'x' });
    expect(tr.state.percent).toBe(100);
    expect(tr.finish().remainingMs).toBeNull();
  });

  it('import: upload bytes, progress and the fixed restore steps', () => {
    let t = 0;
    const tr = new ProgressTracker('import', () => t);
    t = 2000;
    tr.apply({ stage: 'upload', current: 512 * 1024, total: 1024 * 1024, speed: 0.5 });
    expect(tr.state.percent).toBe(12);
    expect(tr.state.remainingMs).toBe(1000);
    tr.apply({ stage: 'verify', progress: 50 });
    expect(tr.state.percent).toBe(29);
    tr.apply({ stage: 'extract' });
    expect(tr.state).toMatchObject({ percent: 34, indeterminate: true });
    tr.apply({ stage: 'e2fsck' });
    expect(tr.state).toMatchObject({ percent: 92, indeterminate: false });
    tr.apply({ stage: 'start', progress: 100 });
    expect(tr.state.percent).toBe(99);
    tr.apply({ stage: 'complete', name: 'x' });
    expect(tr.state.percent).toBe(100);
  });

  it('reads frame texts and durations', () => {
    expect(parseFrameText('event: p\ndata: {"stage":"verify",\ndata: "progress":3}\n')).toEqual({ stage: 'verify', progress: 3 });
    expect(parseFrameText('data: nope')).toBeNull();
    expect(formatDuration(59_400)).toBe('59 秒');
    expect(formatDuration(75_000)).toBe('1 分 15 秒');
  });
});

describe('names', () => {
  it.each([
    ['', 'empty'],
    ['a'.repeat(65), 'too-long'],
    ['名字', 'charset'],
    ['ａ', 'charset'],
    ['..', 'reserved'],
    [' hc-1 ', null],
  ])('backup name %j -> %s', (name, issue) => {
    expect(backupNameIssue(name)).toBe(issue);
  });

  it('makes batch names from a prefix', () => {
    expect(batchNames('', ['a'])).toEqual({ names: null, problem: null });
    expect(batchNames('pre', ['a', 'b', 'a'])).toEqual({ names: ['pre-a', 'pre-b', 'pre-a-2'], problem: null });
    expect(batchNames('p!', ['a']).problem).toBe('备份名称只能包含字母、数字、点、下划线和连字符');
    expect(batchNames('p'.repeat(60), ['abcdef']).problem).toBe(`「${'p'.repeat(60)}-abcdef」超过 64 个字符，请缩短前缀`);
  });

  it('makes automatic, restore and free names', () => {
    expect(automaticBackupName('phone-a', new Date(2026, 0, 2, 3), 0)).toBe('phone-a-2026010203-000000');
    expect(restoreBase('my backup!.tar.gz')).toBe('my-backup');
    expect(restoreBase('phone-a-2026010203-ab12cd.tar.gz')).toBe('phone-a');
    expect(restoreBase('中文.tar.gz')).toBe('restore');
    expect(restoreBase(`${'x'.repeat(50)}.tar`)).toHaveLength(37);
    const opts = { mode: 'auto' as const, baseInput: '', customText: '', singleName: '', packageName: 'my backup!.tar.gz' };
    expect(plannedNames(1, opts)).toEqual([undefined]);
    expect(plannedNames(3, opts)).toEqual(['my-backup-1', 'my-backup-2', 'my-backup-3']);
    expect(plannedNames(2, { ...opts, mode: 'custom', customText: 'a\na' })).toEqual(['a', 'a-1']);
    expect(plannedNames(3, { ...opts, mode: 'custom', customText: 'x\n\n' })).toEqual(['x', 'my-backup-2', 'my-backup-3']);
    expect(customOverflow('a\nb\nc\n\n', 2)).toBe(1);
    expect(customNameStat('a\n中文\nb\nc\n\n', 3)).toEqual({ named: 2, overflow: 1 });
    expect(customNameStat('', 2)).toEqual({ named: 0, overflow: 0 });
    expect(freeName('n', new Set(['n', 'n-1']))).toBe('n-2');
    expect(restoreEstimateMs(0)).toBeNull();
    expect(restoreEstimateMs(1000)).toBe(15000);
    expect(restoreEstimateMs(353737113.6 * 2)).toBe(27400);
    expect(isNameConflict('容器名已存在')).toBe(true);
    expect(isNameConflict('Already Exists')).toBe(true);
  });
});

describe('restore plan', () => {
  it('chooses the route and the self-download address', () => {
    expect(plannedRoute('local', 'v3')).toBe('upload');
    expect(plannedRoute('box', 'v3')).toBe('import-local');
    expect(plannedRoute('box', 'v2')).toBe('import-by-url');
    expect(plannedRoute('box', 'unknown')).toBe('import-by-url');
    expect(selfDownloadUrl(8000, 'a b.tar.gz')).toBe('http://127.0.0.1:8000/backup/download?name=a%20b.tar.gz&delete=false');
  });

  it.each([
    ['import-by-url', '下载备份文件失败: x', false, false, 'needs-upload'],
    ['import-by-url', 'connect timeout', false, true, 'upload'],
    ['import-by-url', 'connect timeout', true, true, 'fail'],
    ['import-local', 'disk full', false, true, 'fail'],
    ['upload', 'timeout', false, true, 'fail'],
  ] as const)('%s failing with %j (box began %s, local %s) -> %s', (route, text, began, local, outcome) => {
    expect(failureOutcome(route, text, began, local)).toBe(outcome);
  });

  it('picks the default slot: empty before standby, none with issues', () => {
    const phones = [
      { name: 'a', indexNum: 1, status: 'running' },
      { name: 'b', indexNum: 2, status: 'exited' },
    ];
    const cells = slotCells(phones, 3, [{ slot: 3, kind: 'none' }]);
    expect(cells.map((c) => c.state)).toEqual(['running', 'standby', 'empty']);
    expect(cells[0].runningName).toBe('a');
    expect(cells[1].stoppedCount).toBe(1);
    expect(defaultSlot(cells)).toBe(2);
    expect(defaultSlot(slotCells(phones, 4, []))).toBe(3);
    expect(defaultSlot(slotCells([{ name: 'a', indexNum: 1, status: 'running' }], 1, []))).toBeNull();
    expect(chosenSlotNotes([3, 2, 1], cells)).toEqual({ noAuth: [3], standby: [2], running: ['坑位 1 · a'] });
    expect(chosenSlotNotes([], cells)).toEqual({ noAuth: [], standby: [], running: [] });
  });
});
