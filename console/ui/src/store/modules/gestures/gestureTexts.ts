// How gestures read on the recorder panel, the previews and the loop pages.
import type { Gesture, GestureKind, Macro, NormPoint } from './gestureMacro';

export type Direction = 'up' | 'down' | 'left' | 'right';

const DIRECTION_NAMES: Record<Direction, string> = { up: '向上滑动', down: '向下滑动', left: '向左滑动', right: '向右滑动' };
const DIRECTION_PHRASES: Record<Direction, string> = { up: '从下方划到上方', down: '从上方划到下方', left: '从右方划到左方', right: '从左方划到右方' };

export function swipeDirection(g: Pick<Gesture, 'points'>): Direction {
  const pts = g.points;
  if (!pts.length) return 'up';
  const dx = (pts[pts.length - 1].nx - pts[0].nx) * (9 / 16);
  const dy = pts[pts.length - 1].ny - pts[0].ny;
  if (Math.abs(dy) >= Math.abs(dx)) return dy <= 0 ? 'up' : 'down';
  return dx <= 0 ? 'left' : 'right';
}

export interface GestureText {
  main: string;
  hint: string;
  warning: string;
}

export function gestureText(g: Gesture): GestureText {
  switch (g.kind) {
    case 'tap':
      return { main: '点了一下', hint: '', warning: '跑起来会重复点同一个位置' };
    case 'swipe':
      return { main: DIRECTION_NAMES[swipeDirection(g)], hint: '（用最省的方式回放：原生 swipe，1 次调用）', warning: '' };
    case 'path':
      return { main: '带弧度的划动', hint: '（逐点回放，手感更接近真人）', warning: '' };
    default:
      return { main: '长按', hint: '（回放时按住同样时长）', warning: '' };
  }
}

const REPLAY_METHODS: Record<GestureKind, string> = {
  tap: '原生 click（1 次调用）',
  long_press: '原生 long_press（1 次调用）',
  path: '逐点回放（手感更接近真人）',
  swipe: '原生 swipe（1 次调用，设备自己插值）',
};
export const replayMethod = (g: Gesture): string => REPLAY_METHODS[g.kind];

export function describeGesture(g: Gesture): string {
  if (g.kind === 'swipe') {
    const d = swipeDirection(g);
    return `${DIRECTION_NAMES[d]}：${DIRECTION_PHRASES[d]}`;
  }
  return g.kind === 'path' ? '带弧度的划动' : g.kind === 'tap' ? '点了一下' : '长按';
}

const CIRCLED = '①②③④⑤⑥⑦⑧⑨⑩⑪⑫';
export const ordinal = (n: number): string => (n >= 1 && n <= 12 ? CIRCLED[n - 1] : `${n}.`);

export function tapNote(m: Pick<Macro, 'gestures'>): string {
  const n = m.gestures.filter((g) => g.kind === 'tap' || g.kind === 'long_press').length;
  return n ? `含 ${n} 个点击手势（会重复点击同一位置）` : '';
}

export const msText = (ms: number): string => `${Math.round(ms)}ms`;
export const secondsText = (ms: number): string => `${(Math.round(ms / 10) / 100).toFixed(2)}s`;
export const pointText = (p: Pick<NormPoint, 'nx' | 'ny'>): string => `(${p.nx.toFixed(2)}, ${p.ny.toFixed(2)})`;

export function coordinatesText(g: Gesture): string {
  const pts = g.points;
  if (!pts.length) return '';
  if (g.kind === 'tap' || g.kind === 'long_press' || pts.length === 1) return pointText(pts[0]);
  return `起点 ${pointText(pts[0])} → 终点 ${pointText(pts[pts.length - 1])}`;
}

export const totalMs = (m: Pick<Macro, 'gestures'>): number => m.gestures.reduce((s, g) => s + (g.durationMs || 0), 0);
export const macroLine = (m: Pick<Macro, 'gestures'>): string => `${m.gestures.length} 个手势 · ${secondsText(totalMs(m))}`;

const KIND_NAMES: Record<GestureKind, string> = { tap: '单击', swipe: '直线滑动', path: '带弧度的轨迹', long_press: '长按' };
export const recorderSummary = (gestures: Gesture[]): string =>
  gestures.map((g, i) => `${i + 1}.${KIND_NAMES[g.kind]} ${Math.round(g.durationMs)}ms`).join(' · ');

export interface TimelineItem {
  kind: 'pause' | 'gesture';
  ms: number;
  label: string;
  startMs: number;
  index: number;
}

export function timeline(m: Pick<Macro, 'gestures' | 'gapsMs'>): { items: TimelineItem[]; totalMs: number } {
  const items: TimelineItem[] = [];
  let at = 0;
  m.gestures.forEach((g, i) => {
    if (i > 0) {
      const pair = m.gapsMs[i - 1];
      const ms = pair ? Math.min(pair[0], pair[1]) : 0;
      items.push({ kind: 'pause', ms, label: ms > 0 ? `停 ${secondsText(ms)}` : '连划', startMs: at, index: i - 1 });
      at += ms;
    }
    items.push({ kind: 'gesture', ms: g.durationMs, label: `${ordinal(i + 1)} ${gestureText(g).main} ${msText(g.durationMs)}`, startMs: at, index: i });
    at += g.durationMs;
  });
  return { items, totalMs: at };
}

export const playbackMs = (timelineMs: number): number => Math.min(timelineMs, 1200);

export const RHYTHM_NOTE = '这是你录的节奏；跑起来时每一轮之间还会等 6~12 秒（在弹窗里设，可选）';

const one = (v: number) => Math.round(v * 10) / 10;

export function trackPoints(points: Pick<NormPoint, 'nx' | 'ny'>[], width: number, height: number, pad: number): { x: number; y: number }[] {
  return points.map((p) => ({ x: one(pad + p.nx * (width - 2 * pad)), y: one(pad + p.ny * (height - 2 * pad)) }));
}

// The points of a track drawn up to time t: those reached, plus one interpolated towards the next.
export function partialPoints(points: NormPoint[], t: number): NormPoint[] {
  const out: NormPoint[] = [];
  for (let i = 0; i < points.length; i += 1) {
    const p = points[i];
    if (p.t <= t) {
      out.push(p);
      continue;
    }
    const prev = points[i - 1];
    if (prev) {
      const f = p.t === prev.t ? 1 : (t - prev.t) / (p.t - prev.t);
      out.push({ nx: prev.nx + (p.nx - prev.nx) * f, ny: prev.ny + (p.ny - prev.ny) * f, t });
    }
    break;
  }
  return out;
}
