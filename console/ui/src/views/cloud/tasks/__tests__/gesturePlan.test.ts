import { describe, expect, it } from 'vitest';
import { nextRoundLines, planLine, progressPercent, summaryOfPayload } from '../gesturePlan';
import { encodePayload, normaliseOptions } from '../../../../store/modules/gestures/roundPlan';

describe('gesture plan drawer texts', () => {
  it('writes the plan from a payload, or says there is none', () => {
    const macro = { id: 'g', name: 'hc', source: 'macro' as const, gestures: [{ kind: 'tap' as const, points: [{ nx: 0.5, ny: 0.5, t: 0 }], durationMs: 90 }], gapsMs: [] };
    expect(planLine(summaryOfPayload(encodePayload(macro, normaliseOptions({ maxRounds: 5, intervalMs: [3000, 3000] }), {}, 'grun_1')))).toBe(
      '计划：间隔 3~3s · 上限 5 轮 · 标准抖动 · 偶发长停顿 · （续跑）',
    );
    expect(planLine(summaryOfPayload(encodePayload(macro, normaliseOptions({ maxRounds: 0, human: false, longPause: false }), {}))))
      .toBe('计划：间隔 6~12s · 上限 不限 · 无抖动 · 长停顿关');
    expect(planLine(summaryOfPayload('{}'))).toBe('计划：(这一批没有续跑凭据，只有名字)');
    expect([progressPercent(15, 20), progressPercent(30, 20)]).toEqual([75, 100]);
  });

  it('numbers the next rounds on from the row', () => {
    const row = { round: 12, nextRounds: [{ intervalMs: 3000, longPauseMs: 0, gestures: [{ kind: 'swipe', durationMs: 430, points: [{ nx: 0.5, ny: 0.8 }] }] }, { intervalMs: 4500, longPauseMs: 9000, gestures: [] }] };
    expect(nextRoundLines(row)).toEqual(['第 13 轮 · 下次 3.0s · 上滑(0.50,0.80) 430ms', '第 14 轮 · 下次 4.5s · 无手势 · 长停顿 +9.0s']);
  });
});
