import { describe, expect, it } from 'vitest';
import { countTexts, nextRoundLines, planLine, progressPercent } from '../gesturePlan';
import { encodePayload, normaliseOptions } from '../../../../store/modules/gestures/roundPlan';
import { planOfPayload } from '../../../../store/modules/tasks/gestureBinding';

describe('gesture plan drawer texts', () => {
  it('writes the plan from a payload, or says there is none', () => {
    const macro = { id: 'g', name: 'hc', source: 'macro' as const, gestures: [{ kind: 'tap' as const, points: [{ nx: 0.5, ny: 0.5, t: 0 }], durationMs: 90 }], gapsMs: [] };
    expect(planLine(planOfPayload(encodePayload(macro, normaliseOptions({ maxRounds: 5, intervalMs: [3000, 3000] }), {}, 'grun_1')))).toBe(
      '计划：间隔 3~3s · 上限 5 轮 · 标准抖动 · 偶发长停顿 · （续跑）',
    );
    expect(planLine(planOfPayload(encodePayload(macro, normaliseOptions({ maxRounds: 0, human: false, longPause: false }), {}))))
      .toBe('计划：间隔 6~12s · 上限 不限 · 无抖动 · 长停顿关');
    expect(planLine(planOfPayload('{}'))).toBe('计划：(这一批没有续跑凭据，只有名字)');
    expect([progressPercent(15, 20), progressPercent(30, 20)]).toEqual([75, 100]);
  });

  it('counts each device against the per-device limit and the sum apart', () => {
    expect(countTexts([30, 30, 25], 30)).toEqual(['已跑 25~30 / 30 轮/台', '累计 85 轮 · 3 台']);
    expect(countTexts([12, 12], 0)).toEqual(['已跑 12 轮/台 · 不限', '累计 24 轮 · 2 台']);
    expect(countTexts([], 30)).toEqual(['已跑 — / 30 轮/台', '累计 0 轮 · 0 台']);
  });

  it('numbers the next rounds on from the row', () => {
    const row = { round: 12, nextRounds: [{ intervalMs: 3000, longPauseMs: 0, gestures: [{ kind: 'swipe', durationMs: 430, points: [{ nx: 0.5, ny: 0.8 }] }] }, { intervalMs: 4500, longPauseMs: 9000, gestures: [] }] };
    expect(nextRoundLines(row)).toEqual(['第 13 轮 · 下次 3.0s · 上滑(0.50,0.80) 430ms', '第 14 轮 · 下次 4.5s · 无手势 · 长停顿 +9.0s']);
  });
});
