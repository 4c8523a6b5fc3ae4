import { describe, expect, it } from 'vitest';
import { lcg, pickPlan, pickShortage, poolOrder, randomPlan, reroll, shuffle, type ApplyTarget, type PoolProfile } from '../applyPlan';

const t = (name: string, unavailable?: string): ApplyTarget => ({ name, hostIp: '127.0.0.1', apiPort: '9001', ...(unavailable ? { unavailable } : {}) });
const p = (id: string, useCount = 0): PoolProfile => ({ id, name: `n${id}`, useCount });

describe('apply plans', () => {
  it('the generator and the shuffle draw as fixed', () => {
    const next = lcg(1);
    expect(next()).toBe(1015568748 / 2 ** 32);
    expect(next()).toBe(1586005467 / 2 ** 32);
    let draws = 0;
    const counting = () => (draws++, 0);
    expect(shuffle([1, 2, 3, 4], counting)).toEqual([2, 3, 4, 1]);
    expect(draws).toBe(3);
    expect(shuffle([1], counting)).toEqual([1]);
    expect(draws).toBe(3);
  });

  it('random plan: least used first, runs shuffled, the third target reuses, the same every time', () => {
    const targets = [t('a'), t('b'), t('x', '不在运行'), t('c')];
    const pool = [p('2', 1), p('1', 0)];
    const plan = randomPlan(targets, pool, { preferLeastUsed: true, unique: true });
    expect(plan.entries.map((e) => [e.device, e.profileId, e.reuse, e.usedBefore])).toEqual([
      ['a', '1', false, false],
      ['b', '2', false, true],
      ['c', '1', true, false],
    ]);
    expect(plan.skipped).toEqual([{ device: 'x', reason: '不在运行' }]);
    expect(randomPlan(targets, pool, { preferLeastUsed: true })).toEqual(plan);
    const five = [p('a'), p('b'), p('c'), p('d'), p('e')];
    expect(poolOrder(five, false, lcg(1)).map((x) => x.id)).toEqual(shuffle(five.map((x) => x.id), lcg(1)));
    expect(randomPlan([t('a')], [], { preferLeastUsed: true })).toEqual({ entries: [], skipped: [{ device: 'a', reason: '没有可用的V2 参数' }] });
  });

  it('re-roll moves the seed by 7919 and prefers unassigned profiles', () => {
    const pool = [p('1'), p('2'), p('3')];
    const plan = randomPlan([t('a'), t('b')], pool, { preferLeastUsed: true });
    const r = reroll(plan, 0, pool, 1);
    expect(r.seed).toBe(7920);
    expect(r.plan.entries[0].profileId).not.toBe(plan.entries[0].profileId);
    expect(r.plan.entries[0].profileId).not.toBe(plan.entries[1].profileId);
    expect(r.plan.entries[0].reuse).toBe(false);
    expect(r.plan.entries[1]).toEqual(plan.entries[1]);
    const two = randomPlan([t('a'), t('b')], pool.slice(0, 2), { preferLeastUsed: true });
    const again = reroll(two, 0, pool.slice(0, 2), 1);
    const first = shuffle(pool.slice(0, 2), lcg(7920))[0].id;
    expect(again.plan.entries[0].profileId).toBe(first);
    expect(again.plan.entries[0].reuse).toBe(first === two.entries[1].profileId);
  });

  it('pick plan and its shortage', () => {
    const targets = [t('a'), t('b'), t('c')];
    expect(pickShortage(3, 2)).toBe('3 台云机需要 3 个参数,当前只选了 2 个');
    expect(pickShortage(3, 4)).toBeNull();
    expect(pickPlan(targets, [p('1'), p('2'), p('3'), p('4')]).entries.map((e) => e.profileId)).toEqual(['1', '2', '3']);
  });
});
