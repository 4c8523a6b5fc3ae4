import { describe, expect, it } from 'vitest';
import { createRecorder } from '../gestureRecorder';

const KEY = '10.0.0.5#1';

function recorder() {
  const r = createRecorder(() => 0);
  r.start({ deviceKey: KEY, deviceLabel: 'T1' });
  const touch = (action: number, x: number, y: number, at: number, extra: Record<string, unknown> = {}) =>
    r.feed({ deviceKey: KEY, at, payload: { op: 'touch', action, pointerId: 0, x, y, screenWidth: 720, screenHeight: 1280, ...extra } });
  const stroke = (at: number, from: [number, number], to: [number, number], ms: number, steps = 10) => {
    touch(0, from[0], from[1], at);
    for (let i = 1; i < steps; i += 1) touch(2, from[0] + ((to[0] - from[0]) * i) / steps, from[1] + ((to[1] - from[1]) * i) / steps, at + (ms * i) / steps);
    touch(1, to[0], to[1], at + ms);
  };
  return { r, touch, stroke };
}

describe('gesture recorder', () => {
  it('records a swipe and a tap with the pause between them, in fractions of the frame', () => {
    const { r, stroke, touch } = recorder();
    stroke(1000, [360, 1000], [360, 300], 420);
    touch(0, 180, 640, 2420);
    touch(1, 180, 640, 2470);
    expect(r.state.gestures.map((g) => g.kind)).toEqual(['swipe', 'tap']);
    expect(r.state.gestures[0].points[0]).toEqual({ nx: 0.5, ny: 1000 / 1280, t: 0 });
    expect(r.state.pauses).toEqual([[1000, 1000]]);
    const m = r.finish('  hc-swipe ');
    expect(m).toMatchObject({ name: 'hc-swipe', source: 'macro', gapsMs: [[1000, 1000]], recordedFrom: { deviceKey: KEY, videoW: 720, videoH: 1280 } });
    expect(m.id).toMatch(/^macro_[0-9a-z]+$/);
    expect(r.summary()).toBe('1.直线滑动 420ms · 2.单击 50ms');
  });

  it('ignores other devices and unarmed feeds; notes wheels, second fingers and landscape frames', () => {
    const { r, touch } = recorder();
    r.feed({ deviceKey: 'other#2', at: 0, payload: { op: 'touch', action: 0, x: 1, y: 1, screenWidth: 720, screenHeight: 1280 } });
    r.feed({ deviceKey: KEY, at: 0, payload: { op: 'scroll', x: 1, y: 1 } });
    expect(r.state.nonTouch).toBe(true);
    touch(0, 100, 100, 10);
    touch(2, 200, 200, 30, { pointerId: 1 });
    expect(r.state.multiTouch).toBe(true);
    touch(1, 100, 100, 60);
    expect(r.state.nonTouch).toBe(false);
    expect(r.state.gestures).toHaveLength(1);
    // A frame wider than high records nothing.
    touch(0, 100, 100, 100, { screenWidth: 1920, screenHeight: 1080 });
    touch(1, 100, 900, 600, { screenWidth: 1920, screenHeight: 1080 });
    expect(r.state.landscape).toBe(true);
    expect(r.state.gestures).toHaveLength(1);
    r.stop();
    touch(0, 100, 100, 700);
    expect(r.state.live).toBe(false);
  });

  it('drops moves closer than 8 ms, cuts strokes at 300 points, caps pauses at 8 s', () => {
    const { r, touch } = recorder();
    touch(0, 0, 0, 0);
    touch(2, 0, 10, 5);
    expect(r.state.livePoints).toHaveLength(1);
    for (let i = 1; i <= 300; i += 1) touch(2, (i * 2) % 720, i * 4, i * 10);
    expect(r.state.truncated).toBe(true);
    expect(r.state.livePoints).toHaveLength(300);
    touch(1, 0, 1279, 3100);
    touch(0, 10, 10, 23100);
    touch(1, 10, 10, 23150);
    expect(r.state.pauses).toEqual([[8000, 8000]]);
  });

  it('keeps 12 gestures with one pause before each; undo forgets the last end', () => {
    const { r, touch } = recorder();
    for (let i = 0; i < 13; i += 1) {
      touch(0, 10, 10, i * 1000 + i);
      touch(1, 10, 10, i * 1000 + i + 50);
    }
    expect(r.state.gestures).toHaveLength(12);
    expect(r.state.pauses).toHaveLength(11);
    expect(r.state.pauses[0]).toEqual([951, 951]);
    r.undo();
    touch(0, 10, 10, 20000);
    touch(1, 10, 10, 20050);
    expect(r.state.gestures).toHaveLength(12);
    expect(r.state.pauses).toHaveLength(11);
    expect(r.state.pauses[10]).toEqual([0, 0]);
    r.discard();
    expect(() => r.finish('x')).toThrow('还没录到任何手势');
  });
});
