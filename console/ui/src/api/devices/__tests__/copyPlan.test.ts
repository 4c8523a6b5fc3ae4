import { describe, expect, it } from 'vitest';
import { autoNames, copyPlanCheck, isSystemName, linesFor, preselectCopySlot } from '../copyPlan';

const phones = [
  { id: '1', name: 'src', indexNum: 1, status: 'running' },
  { id: '2', name: 'b', indexNum: 2, status: 'exited' },
  { id: '3', name: 'c', indexNum: 2, status: 'exited' },
];
const base = { phones, source: phones[0], count: 1, slotCount: 12, sourceHasMountedNetwork: false, slots: [2] };

describe('copy plan check', () => {
  it.each([
    [{ slots: [] }, ['请先选择目标坑位']],
    [{ count: 21 }, ['每坑复制台数需在 1-20 之间']],
    [{ slots: [0] }, ['目标坑位需在 1-12 之间']],
    [{ slots: [13] }, ['目标坑位需在 1-12 之间']],
  ])('blocks %j', (change, blocked) => expect(copyPlanCheck({ ...base, ...change }).blocked).toEqual(blocked));

  it('warns per slot, then for a mounted network; auto-start only where nothing runs', () => {
    const r = copyPlanCheck({ ...base, count: 15, slots: [2, 1], sourceHasMountedNetwork: true });
    expect(r.warnings).toEqual([
      '1 号坑已有「src」在跑，该坑副本不会自动开机',
      '1 号坑就是源机所在坑位：产出的将是「src」的备用机',
      '1 号坑复制后共 16 台，切换/开机的候选列表会很长',
      '2 号坑复制后共 17 台，切换/开机的候选列表会很长',
      '源机带独立网络配置，副本可能沿用同一 IP，复制后请检查（§4.7）',
    ]);
    expect(r.canAutoStartBySlot).toEqual({ 1: false, 2: true });
  });

  it('numbers names and reads one line per copy', () => {
    expect(autoNames('a', 9, 2, 3)).toEqual(['a09', 'a10', 'a11']);
    expect(autoNames(' ', 1, 2, 3)).toEqual([]);
    expect(linesFor(' x \n\ny\nz\n\n', 2)).toEqual({ lines: ['x', ''], overflow: 2 });
    expect(isSystemName('抖音-1')).toBe(false);
    expect(isSystemName('a_b-9')).toBe(true);
  });
});

describe('the slot a copy goes to first', () => {
  const at = (indexNum: number, status: string) => ({ indexNum, status });
  it.each([
    ['the first empty slot, past the source\'s own', [at(1, 'exited'), at(2, 'running'), at(3, 'running')], 4, 1, 4],
    ['the first slot where nothing runs when none is empty', [at(1, 'running'), at(2, 'running'), at(3, 'exited'), at(4, 'running')], 4, 1, 3],
    ['never the source\'s own, even when nothing runs there', [at(1, 'exited'), at(2, 'running')], 2, 1, null],
    ['nothing when every other slot runs', [at(1, 'running'), at(2, 'running'), at(3, 'running')], 3, 2, null],
    ['the first empty slot without a source', [at(1, 'running')], 3, null, 2],
  ])('%s', (_what, phones, slotCount, sourceSlot, want) => expect(preselectCopySlot(phones, slotCount, sourceSlot)).toBe(want));
});
