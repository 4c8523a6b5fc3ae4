// What the gesture plan drawer shows of a loop: the plan line, progress and the next planned rounds.
import type { Strength } from '../../../store/modules/gestures/roundPlan';
import type { LoopRow } from '../../../store/modules/gestures/loopView';
import type { GestureBatchPlan } from '../../../store/modules/tasks/taskRecords';

const STRENGTH_NAMES: Record<Strength, string> = { light: '轻微', std: '标准', high: '明显' };

export type PlanSummary = GestureBatchPlan;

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

// Each device's rounds against the limit, which holds per device, and their sum apart, so that the two are never
// read against each other: "已跑 28~30 / 30 轮/台" and "累计 88 轮 · 3 台".
export function countTexts(rounds: number[], limit: number): [string, string] {
  const least = Math.min(...rounds);
  const most = Math.max(...rounds);
  const per = !rounds.length ? '—' : least === most ? `${most}` : `${least}~${most}`;
  const total = rounds.reduce((s, r) => s + r, 0);
  return [limit > 0 ? `已跑 ${per} / ${limit} 轮/台` : `已跑 ${per} 轮/台 · 不限`, `累计 ${total} 轮 · ${rounds.length} 台`];
}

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
