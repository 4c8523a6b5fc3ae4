// What the gesture plan drawer shows of a loop: the plan line, progress and the next planned rounds.
import { decodePayload, type LoopOptions, type Strength } from '../../../store/modules/gestures/roundPlan';
import type { LoopRow } from '../../../store/modules/gestures/loopView';

const STRENGTH_NAMES: Record<Strength, string> = { light: '轻微', std: '标准', high: '明显' };

export interface PlanSummary {
  intervalMs: [number, number] | null;
  maxRounds: number;
  longPause: boolean;
  strength: Strength | null;
  resumedFrom: string | null;
}

export function summaryOfOptions(o: LoopOptions, resumedFrom: string | null = null): PlanSummary {
  return { intervalMs: o.intervalMs, maxRounds: o.maxRounds, longPause: o.longPause, strength: o.human ? o.strength : null, resumedFrom };
}

export function summaryOfPayload(json: string | null | undefined): PlanSummary | null {
  const p = decodePayload(json);
  return p ? summaryOfOptions(p.options, p.resumedFrom ?? null) : null;
}

export function planLine(s: PlanSummary | null): string {
  if (!s) return '计划：(这一批没有续跑凭据，只有名字)';
  const parts = [
    '间隔 ' + (s.intervalMs ? `${s.intervalMs[0] / 1000}~${s.intervalMs[1] / 1000}s` : '—'),
    '上限 ' + (s.maxRounds > 0 ? `${s.maxRounds} 轮` : '不限'),
    s.strength ? `${STRENGTH_NAMES[s.strength]}抖动` : '无抖动',
    s.longPause ? '偶发长停顿' : '长停顿关',
  ];
  if (s.resumedFrom) parts.push('（续跑）');
  return '计划：' + parts.join(' · ');
}

export const progressPercent = (total: number, limit: number): number => Math.min(100, Math.round((total / limit) * 100));

const KIND_NAMES: Record<string, string> = { swipe: '上滑', tap: '点击', path: '带弧度', long_press: '长按' };

interface NextRound {
  intervalMs?: number;
  longPauseMs?: number;
  gestures?: { kind: string; durationMs: number; points: { nx?: number; ny?: number }[] }[];
}

// One line per planned round of a device, numbered on from its round.
export function nextRoundLines(row: Pick<LoopRow, 'round' | 'nextRounds'>): string[] {
  return ((row.nextRounds ?? []) as NextRound[]).map((r, i) => {
    const g = r.gestures?.[0];
    const p = g?.points[0];
    const gesture = g ? `${KIND_NAMES[g.kind] ?? g.kind}(${(p?.nx ?? 0).toFixed(2)},${(p?.ny ?? 0).toFixed(2)}) ${g.durationMs}ms` : '无手势';
    const pause = r.longPauseMs ? ` · 长停顿 +${(r.longPauseMs / 1000).toFixed(1)}s` : '';
    return `第 ${row.round + i + 1} 轮 · 下次 ${((r.intervalMs ?? 0) / 1000).toFixed(1)}s · ${gesture}${pause}`;
  });
}

export const stopConfirmText = (rounds: number, count: number): string =>
  `停止这批手势循环？已跑 ${rounds} 轮、${count} 台。各台会在当前手势跑完后收手，并给设备补一次抬手（不会留下按着的手指）。`;
