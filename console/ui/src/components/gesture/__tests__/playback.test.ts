import { afterEach, describe, expect, it, vi } from 'vitest';
import { mount, type VueWrapper } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import type { Macro } from '../../../store/modules/gestures/gestureMacro';
import { playbackFrame } from '../../../store/modules/gestures/gesturePlayback';
import { gestureRecorder as rec } from '../../../store/modules/gestures/gestureRecorder';
import { describeGesture } from '../../../store/modules/gestures/gestureTexts';
import GesturePreview from '../GesturePreview.vue';
import GestureTrackOverlay from '../GestureTrackOverlay.vue';

// An upward swipe of 400 ms, a pause of 1 s, then a tap: 1490 ms of timeline, played back in 1.2 s.
const macro: Macro = {
  id: 'm1',
  name: 'hc-swipe',
  source: 'macro',
  gestures: [
    { kind: 'swipe', points: [{ nx: 0.5, ny: 0.8, t: 0 }, { nx: 0.5, ny: 0.2, t: 400 }], durationMs: 400 },
    { kind: 'tap', points: [{ nx: 0.3, ny: 0.4, t: 0 }], durationMs: 90 },
  ],
  gapsMs: [[1000, 1000]],
};

let wrapper: VueWrapper | null = null;
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  rec.discard();
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.body.innerHTML = '';
});

describe('gesture playback', () => {
  it.each([
    [0, ['current', 'pending'], 0.8],
    [200, ['current', 'pending'], 0.5],
    [400, ['done', 'pending'], 0.2],
    [1399, ['done', 'pending'], 0.2],
    [1400, ['done', 'current'], 0.2],
    [1490, ['done', 'done'], 0.2],
  ])('at %i ms of the timeline', (t, states, swipeEndY) => {
    const frame = playbackFrame(macro, t);
    expect(frame.map((f) => f.state)).toEqual(states);
    expect(frame[0].points[frame[0].points.length - 1].ny).toBeCloseTo(swipeEndY);
    expect(frame[1].points.length).toBe(states[1] === 'pending' ? 0 : 1);
  });

  it('plays a preview once, drawing only the gesture whose turn it is', async () => {
    vi.useFakeTimers();
    wrapper = mount(GesturePreview, { props: { macro }, global: { plugins: [ElementPlus] } });
    const play = wrapper.get('[data-test="gesture-preview-play"]');
    expect(play.text()).toBe('▶ 播放一遍');
    await play.trigger('click');
    expect(play.text()).toBe('播放中…');
    await vi.advanceTimersByTimeAsync(160);
    const line = wrapper.findAll('polyline')[0].attributes('points')!.split(' ');
    expect(line).toHaveLength(2);
    expect(Number(line[1].split(',')[1])).toBeGreaterThan(6 + 0.2 * 120);
    expect(wrapper.find('.gesture-track__tap').exists()).toBe(false);
    await vi.advanceTimersByTimeAsync(1100);
    expect(play.text()).toBe('▶ 播放一遍');
    expect(wrapper.find('.gesture-track__tap').exists()).toBe(true);
  });

  it('shows a saved macro over a tile, plays it and closes', async () => {
    vi.useFakeTimers();
    wrapper = mount(GestureTrackOverlay, { props: { mode: 'preview', state: rec.state, macro } });
    expect(wrapper.text()).toContain('预览中');
    expect(wrapper.text()).toContain(describeGesture(macro.gestures[0]));
    expect(wrapper.find('[data-test="gesture-overlay-track-1"] circle').exists()).toBe(true);
    expect(wrapper.find('[data-test="gesture-overlay-track-1"] path').exists()).toBe(true);
    await wrapper.get('[data-test="gesture-overlay-play"]').trigger('click');
    expect(wrapper.emitted('play')).toHaveLength(1);
    expect(wrapper.get('[data-test="gesture-overlay-play"]').text()).toBe('播放中…');
    expect(wrapper.find('[data-test="gesture-overlay-track-1"] circle').exists()).toBe(false);
    await vi.advanceTimersByTimeAsync(1300);
    expect(wrapper.get('[data-test="gesture-overlay-play"]').text()).toBe('▶ 播放一遍');
    await wrapper.get('[data-test="gesture-overlay-close"]').trigger('click');
    expect(wrapper.emitted('close')).toHaveLength(1);
  });

  it('draws the live stroke 6 px inside the tile', async () => {
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(200);
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(400);
    const key = '127.0.0.5:5555';
    rec.start({ deviceKey: key, deviceLabel: 'T1', firstTime: false });
    rec.noteReady(key, true);
    const touch = (action: number, x: number, y: number, at: number) =>
      rec.feed({ deviceKey: key, at, payload: { op: 'touch', action, pointerId: 0, x, y, screenWidth: 720, screenHeight: 1280 } });
    touch(0, 0, 0, 0);
    touch(2, 720, 1280, 50);
    wrapper = mount(GestureTrackOverlay, { props: { mode: 'record', state: rec.state, ready: true } });
    await wrapper.vm.$nextTick();
    expect(wrapper.get('[data-test="gesture-overlay-live"]').attributes('viewBox')).toBe('0 0 200 400');
    expect(wrapper.get('[data-test="gesture-overlay-live"] polyline').attributes('points')).toBe('6,6 194,394');
  });
});
