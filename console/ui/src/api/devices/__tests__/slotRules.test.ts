import { describe, expect, it } from 'vitest';
import type { Instance } from '../instance';
import { checkCopyPlan, conflicts, slotAction, slotGroups, slotStates } from '../slotRules';

const inst = (id: string, indexNum: number, status: string, started = '', created = ''): Instance => ({
  id,
  name: `n-${id}`,
  indexNum,
  status,
  started,
  created,
});

describe('slot groups and representatives', () => {
  it.each([
    ['two stopped: the later started represents, choose-and-power', [inst('a', 1, 'exited', '2024-01-01 10:00'), inst('b', 1, 'exited', '2024-02-01 10:00')], 'b', 'choose-and-power'],
    ['running and stopped: the running one, switch', [inst('a', 1, 'exited', '2024-09-01'), inst('b', 1, 'running', '2024-01-01')], 'b', 'switch'],
    ['never started: the earliest created', [inst('a', 1, 'created', '', '2024-05-01'), inst('b', 1, 'created', '', '2024-03-01')], 'b', 'choose-and-power'],
    ['one stopped: power', [inst('a', 1, 'exited')], 'a', 'power'],
    ['one running: none', [inst('a', 1, 'running')], 'a', 'none'],
  ])('%s', (_name, list, rep, action) => {
    const [group] = slotGroups(list as Instance[]);
    expect(group.phone.id).toBe(rep);
    expect(group.phones[0].id).toBe(rep);
    expect(group.total).toBe((list as Instance[]).length);
    expect(slotAction(group)).toBe(action);
  });

  it('orders slots ascending and the others latest started first', () => {
    const groups = slotGroups([
      inst('x', 3, 'exited', '2024-01-01'),
      inst('r', 3, 'running', '2023-01-01'),
      inst('y', 3, 'exited', '2024-06-01'),
      inst('z', 1, 'exited'),
    ]);
    expect(groups.map((g) => g.slot)).toEqual([1, 3]);
    expect(groups[1].phones.map((p) => p.id)).toEqual(['r', 'y', 'x']);
    expect(groups[1].candidates.map((p) => p.id).sort()).toEqual(['x', 'y']);
    expect(groups[1].running?.id).toBe('r');
  });

  it('slot states and conflicts', () => {
    const list = [inst('a', 1, 'running'), inst('b', 1, 'exited'), inst('c', 2, 'exited')];
    expect(slotStates(list, 3)).toEqual([
      { index: 1, state: 'running', runningNames: ['n-a'], stoppedCount: 1 },
      { index: 2, state: 'occupied', runningNames: [], stoppedCount: 1 },
      { index: 3, state: 'empty', runningNames: [], stoppedCount: 0 },
    ]);
    const found = conflicts(list, [list[1], list[2], list[0]]);
    expect(found.map((c) => [c.target.id, c.occupier.id])).toEqual([['b', 'a']]);
  });
});

describe('copy plan check', () => {
  const phones = [inst('a', 2, 'running'), inst('b', 2, 'exited'), inst('c', 4, 'exited')];
  const source = { name: 'src', indexNum: 4 };
  it.each([
    [{ slots: [] as number[], count: 1 }, ['请先选择目标坑位']],
    [{ slots: [2], count: 21 }, ['每坑复制台数需在 1-20 之间']],
    [{ slots: [0], count: 1 }, ['目标坑位需在 1-12 之间']],
    [{ slots: [13], count: 1.5 }, ['每坑复制台数需在 1-20 之间', '目标坑位需在 1-12 之间']],
  ])('blocks %j', (plan, blocked) => {
    const r = checkCopyPlan({ phones, source, slotCount: 12, ...plan });
    expect(r.blocked).toEqual(blocked);
  });

  it('warns per slot in order, network last', () => {
    const r = checkCopyPlan({ phones, source, slotCount: 12, count: 15, slots: [4, 2, 4], sourceHasMountedNetwork: true });
    expect(r.blocked).toEqual([]);
    expect(r.warnings).toEqual([
      '2 号坑已有「n-a」在跑，该坑副本不会自动开机',
      '2 号坑复制后共 17 台，切换/开机的候选列表会很长',
      '4 号坑就是源机所在坑位：产出的将是「src」的备用机',
      '4 号坑复制后共 16 台，切换/开机的候选列表会很长',
      '源机带独立网络配置，副本可能沿用同一 IP，复制后请检查（§4.7）',
    ]);
    expect(r.existingBySlot[2]).toEqual([
      { name: 'n-a', running: true },
      { name: 'n-b', running: false },
    ]);
    expect(r.canAutoStartBySlot).toEqual({ 2: false, 4: true });
  });
});
