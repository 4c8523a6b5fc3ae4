import { describe, expect, it } from 'vitest';
import { classifyStroke, thinPath, type Gesture, type NormPoint } from '../gestureMacro';
import { coordinatesText, describeGesture, gestureText, macroLine, ordinal, partialPoints, recorderSummary, replayMethod, secondsText, tapNote, timeline, trackPoints } from '../gestureTexts';

const line = (from: [number, number], to: [number, number], n: number, ms: number): NormPoint[] =>
  Array.from({ length: n }, (_, i) => ({ nx: from[0] + ((to[0] - from[0]) * i) / (n - 1), ny: from[1] + ((to[1] - from[1]) * i) / (n - 1), t: Math.round((ms * i) / (n - 1)) }));

const arc = (n: number, ms: number): NormPoint[] =>
  Array.from({ length: n }, (_, i) => {
    const a = (Math.PI * i) / (n - 1);
    return { nx: 0.5 + 0.3 * Math.cos(a), ny: 0.7 - 0.3 * Math.sin(a), t: Math.round((ms * i) / (n - 1)) };
  });

describe('stroke classification', () => {
  it.each([
    ['short and flat: a tap at the first point, whatever the horizontal move', line([0.2, 0.5], [0.8, 0.52], 10, 200), 200, 'tap', 1],
    ['straight and long: a swipe of two points', line([0.5, 0.8], [0.5, 0.2], 30, 900), 900, 'swipe', 2],
    ['flat but slow: a swipe', line([0.2, 0.5], [0.8, 0.5], 20, 600), 600, 'swipe', 2],
    ['curved: a path of its kept points', arc(40, 800), 800, 'path', -1],
  ] as [string, NormPoint[], number, string, number][])('%s', (_, pts, ms, kind, count) => {
    const g = classifyStroke(pts, ms);
    expect(g.kind).toBe(kind);
    if (count > 0) expect(g.points).toHaveLength(count);
    expect(g.points[0]).toMatchObject({ nx: pts[0].nx, ny: pts[0].ny, t: 0 });
    if (kind === 'swipe') expect(g.points[1].t).toBe(ms);
    if (kind === 'path') expect(g.deviation).toBeGreaterThan(0.03);
  });

  it('thins paths for replay: ends, the farthest point, even steps; short or still paths kept as they are', () => {
    const pts = arc(50, 1000);
    const thin = thinPath(pts, 8);
    expect(thin).toHaveLength(8);
    expect(thin[0]).toBe(pts[0]);
    expect(thin[7]).toBe(pts[49]);
    expect(thin).toContain(pts[24]); // the top of the arc, farthest from the chord
    expect(thinPath(pts.slice(0, 8))).toHaveLength(8);
    expect(thinPath(pts, 2)).toHaveLength(50);
    const still = Array.from({ length: 12 }, (_, i) => ({ nx: 0.5, ny: 0.5, t: i * 10 }));
    expect(thinPath(still)).toEqual([still[0], still[11]]);
  });
});

const swipeUp: Gesture = { kind: 'swipe', points: [{ nx: 0.5, ny: 0.8, t: 0 }, { nx: 0.5, ny: 0.22, t: 420 }], durationMs: 420 };
const tap: Gesture = { kind: 'tap', points: [{ nx: 0.92, ny: 0.475, t: 0 }], durationMs: 90 };

describe('gesture texts', () => {
  it('names directions, kinds and replay methods', () => {
    const dir = (to: [number, number]) => gestureText({ kind: 'swipe', points: [{ nx: 0.5, ny: 0.5, t: 0 }, { nx: to[0], ny: to[1], t: 1 }], durationMs: 1 }).main;
    expect([dir([0.5, 0.1]), dir([0.5, 0.9]), dir([0.1, 0.5]), dir([0.9, 0.5]), dir([0.5, 0.5])]).toEqual(['向上滑动', '向下滑动', '向左滑动', '向右滑动', '向上滑动']);
    expect(ordinal(1) + gestureText(swipeUp).main + replayMethod(swipeUp)).toBe('①向上滑动原生 swipe（1 次调用，设备自己插值）');
    expect(describeGesture(swipeUp)).toBe('向上滑动：从下方划到上方');
    expect(gestureText(tap)).toEqual({ main: '点了一下', hint: '', warning: '跑起来会重复点同一个位置' });
    expect([ordinal(12), ordinal(13)]).toEqual(['⑫', '13.']);
    expect(coordinatesText(swipeUp)).toBe('起点 (0.50, 0.80) → 终点 (0.50, 0.22)');
    expect(coordinatesText(tap)).toBe('(0.92, 0.47)');
  });

  it('sums a macro: line, tap note, timeline with each pause before its gesture, summary', () => {
    const m = { gestures: [swipeUp, tap, tap], gapsMs: [[1000, 1000], [0, 0]] as [number, number][] };
    expect(macroLine(m)).toBe('3 个手势 · 0.60s');
    expect(tapNote(m)).toBe('含 2 个点击手势（会重复点击同一位置）');
    expect(tapNote({ gestures: [swipeUp] })).toBe('');
    const t = timeline(m);
    expect(t.items.map((i) => i.label)).toEqual(['① 向上滑动 420ms', '停 1.00s', '② 点了一下 90ms', '连划', '③ 点了一下 90ms']);
    expect(t.totalMs).toBe(1600);
    expect(secondsText(1234)).toBe('1.23s');
    expect(recorderSummary([swipeUp, tap])).toBe('1.直线滑动 420ms · 2.单击 90ms');
    expect(trackPoints([{ nx: 0.5, ny: 1 }], 26, 44, 3)).toEqual([{ x: 13, y: 41 }]);
    expect(partialPoints(swipeUp.points, 210)).toEqual([swipeUp.points[0], { nx: 0.5, ny: 0.51, t: 210 }]);
  });
});
