import { afterEach, describe, expect, it } from 'vitest';
import { decodePayload, encodePayload, hostRound, normaliseOptions, planRound, roundSummary, sampleRange } from '../roundPlan';
import { resetRandom, seedRandom } from '../random';
import type { Macro } from '../gestureMacro';

const macro: Macro = {
  id: 'm1',
  name: 'hc-swipe',
  source: 'macro',
  gestures: [
    { kind: 'swipe', points: [{ nx: 0.5, ny: 0.8, t: 0 }, { nx: 0.5, ny: 0.22, t: 420 }], durationMs: 420 },
    { kind: 'tap', points: [{ nx: 0.25, ny: 0.5, t: 0 }], durationMs: 90 },
    {
      kind: 'path',
      points: Array.from({ length: 20 }, (_, i) => ({ nx: 0.2 + i * 0.03, ny: 0.5 + 0.1 * Math.sin((Math.PI * i) / 19), t: i * 40 })),
      durationMs: 760,
    },
  ],
  gapsMs: [[1000, 1000], [200, 400]],
};

afterEach(resetRandom);

describe('round planning', () => {
  it('with variation off gives exact middles: points unmoved, durations clamped, intervals at least 3 s', () => {
    const r = planRound(macro, { human: false, intervalMs: [2000, 2000], strength: 'std' }, { width: 720, height: 1280 }, 1);
    expect(r).toMatchObject({ index: 1, hesitationMs: 250, intervalMs: 3000, longPauseMs: 0, gapMs: [1000, 300] });
    expect(r.gestures[0]).toEqual({ kind: 'swipe', points: [{ x: 360, y: 1024, t: 0 }, { x: 360, y: 282, t: 430 }], durationMs: 430 });
    expect(r.gestures[1]).toEqual({ kind: 'tap', points: [{ x: 180, y: 640, t: 0 }], durationMs: 150 });
    const path = r.gestures[2];
    expect(path.kind).toBe('path');
    expect(path.points.length).toBeLessThanOrEqual(8);
    expect(path.points[0].t).toBe(0);
    expect(path.points[path.points.length - 1].t).toBe(path.durationMs);
    expect(roundSummary(r)).toBe('起手 250ms · swipe 430ms · 共 3 个手势 · 间隔 3.0s');
  });

  it('console rounds are fractions of a 1080×1920 reference with 4 decimals', () => {
    const r = hostRound(macro, { human: false }, 7);
    expect(r.index).toBe(7);
    expect(r.gestures[0].points).toEqual([{ nx: 0.5, ny: 0.8, t: 0 }, { nx: 0.5, ny: 0.2198, t: 430 }]);
    expect(r.intervalMs).toBe(9000);
  });

  it('with a seeded source varies within the strength and repeats for the same seed', () => {
    const plan = () => planRound(macro, { strength: 'high', longPause: true }, { width: 1080, height: 1920 }, 3);
    seedRandom(42);
    const a = plan();
    seedRandom(42);
    expect(plan()).toEqual(a);
    expect(a.intervalMs).toBeGreaterThanOrEqual(6000);
    expect(a.intervalMs).toBeLessThanOrEqual(12000);
    expect(a.hesitationMs).toBeGreaterThanOrEqual(200);
    expect(a.hesitationMs).toBeLessThanOrEqual(800);
    const [from] = a.gestures[0].points;
    expect(Math.hypot(from.x! - 540, from.y! - 1536)).toBeLessThanOrEqual(0.06 * 1920 + 1);
    for (const g of a.gestures) {
      expect(g.durationMs).toBeGreaterThanOrEqual(150);
      expect(g.durationMs).toBeLessThanOrEqual(1500);
      for (const p of g.points) expect(p.x! >= 0 && p.x! <= 1079 && p.y! >= 0 && p.y! <= 1919).toBe(true);
    }
    expect(sampleRange({ min: 1, max: 4 }, false)).toBe(3);
  });

  it('normalises options and reads payloads back only in their own version', () => {
    expect(normaliseOptions({ intervalMs: [1000, 500] }).intervalMs).toEqual([3000, 3000]);
    expect(normaliseOptions({ strength: 'wild' as never }).strength).toBe('std');
    const json = encodePayload(macro, normaliseOptions({ maxRounds: 5 }), { m1: 3 }, 'grun_1');
    expect(decodePayload(json)).toMatchObject({ v: 1, baselines: { m1: 3 }, resumedFrom: 'grun_1', options: { maxRounds: 5, intervalMs: [6000, 12000] } });
    for (const bad of ['', 'nope', '{"v":2,"macro":{"gestures":[1]}}', '{"v":1,"macro":{"gestures":[]}}']) expect(decodePayload(bad)).toBeNull();
  });
});
