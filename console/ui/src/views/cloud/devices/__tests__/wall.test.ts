import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Instance } from '../../../../api/devices/instance';
import { beginDeviceOp, busyOps, elapsedText, endDeviceOp, noteDeviceStatuses, notePictureLost, notePictureShown } from '../wall/busyOps';
import { applyMarquee, coveredKeys, edgeScroll, movedEnough, rectOf, togglePick } from '../wall/marquee';
import { navKeyMessages, planFanout } from '../wall/navKeys';
import { notePowerAction, streamWarning } from '../state/streamErrors';

afterEach(() => {
  vi.useRealTimers();
  busyOps.clear();
});

describe('marquee and picking', () => {
  const five = ['A#1', 'A#2', 'A#3', 'A#4', 'A#5'];
  const cards = ['A#1', 'A#6', 'A#7', 'A#8'].map((key, i) => ({ key, rect: { left: i * 100, top: 0, right: i * 100 + 90, bottom: 90 } }));
  it('a picking marquee replaces the pick, a removing one takes the covered out; a small move toggles', () => {
    const covered = coveredKeys(cards, rectOf(250, 80, 20, 10), { left: 0, top: 0, right: 1000, bottom: 500 });
    expect(covered).toEqual(['A#1', 'A#6', 'A#7']);
    expect(applyMarquee(five, ['A#3', 'A#1', 'A#2'], false)).toEqual(['A#1', 'A#2', 'A#3']);
    expect(applyMarquee(five, ['A#3', 'A#1', 'A#2'], true)).toEqual(['A#4', 'A#5']);
    expect(movedEnough(3, 4)).toBe(false);
    expect(movedEnough(6, 0)).toBe(true);
    expect(togglePick(five, 'A#2')).toEqual(['A#1', 'A#3', 'A#4', 'A#5']);
    expect(togglePick(['A#1'], 'A#2')).toEqual(['A#1', 'A#2']);
  });

  it('covers only the visible part and scrolls near the edges', () => {
    expect(coveredKeys(cards, rectOf(0, 0, 400, 90), { left: 0, top: 0, right: 150, bottom: 90 })).toEqual(['A#1', 'A#6']);
    const v = { left: 0, top: 100, right: 500, bottom: 600 };
    expect([100, 124, 300, 600, 700].map((y) => edgeScroll(y, v))).toEqual([-18, -9, 0, 18, 18]);
  });
});

describe('navigation keys', () => {
  it('builds the down/up pair and reaches each device once', () => {
    expect(navKeyMessages(4, ['a', 'b'])).toEqual([
      { op: 'key', keycode: 4, action: 0, targets: ['a', 'b'] },
      { op: 'key', keycode: 4, action: 1, targets: ['a', 'b'] },
    ]);
    expect(navKeyMessages(3, [])).toEqual([
      { op: 'key', keycode: 3, action: 0 },
      { op: 'key', keycode: 3, action: 1 },
    ]);
    const synced = ['a', 'b'];
    expect(planFanout(['a', 'b', 'c'], (k) => (synced.includes(k) ? synced : undefined))).toEqual([{ key: 'a', targets: ['a', 'b'] }, { key: 'c' }]);
  });
});

describe('busy operations', () => {
  it('a restart of a running instance waits for it to go down, then for a picture; stalls end after 180 s', () => {
    vi.useFakeTimers();
    noteDeviceStatuses([{ name: 'p', status: 'running' }]);
    beginDeviceOp(['p', 'q'], 'restart');
    expect(busyOps.get('p')).toMatchObject({ label: '正在重启', shortLabel: '重启中', phase: 'awaiting-down' });
    expect(busyOps.get('q')?.phase).toBe('awaiting-picture');
    notePictureShown('p');
    expect(busyOps.has('p')).toBe(true);
    notePictureLost('p', true);
    expect(busyOps.get('p')?.phase).toBe('awaiting-down');
    vi.advanceTimersByTime(100000);
    noteDeviceStatuses([{ name: 'p', status: 'exited' }]);
    expect(busyOps.get('p')?.phase).toBe('awaiting-picture');
    vi.advanceTimersByTime(90000);
    expect(busyOps.has('q')).toBe(false);
    notePictureShown('p');
    expect(busyOps.has('p')).toBe(false);
    beginDeviceOp(['r'], 'stop', '关机');
    expect(busyOps.get('r')?.label).toBe('关机');
    endDeviceOp('r');
    expect(busyOps.size).toBe(0);
    expect([42000, 65000].map(elapsedText)).toEqual(['已用 42 秒', '已用 1 分 5 秒']);
  });
});

describe('stream error warnings', () => {
  const running = { id: '1', name: 'p', status: 'running' } as Instance;
  it.each([
    ['unknown instance', null, 'boom', null],
    ['stopped instance', { ...running, status: 'exited' }, 'boom', null],
    ['recoverable', running, 'video 流中断', null],
    ['booting', running, 'ERR_DEVICE_STARTING|云机正在启动', null],
    ['plain failure', running, 'ERR_X|boom', '投屏会话异常 (h:1): boom'],
  ])('%s', (_n, inst, message, want) => {
    expect(streamWarning('h:1', message, inst as Instance | null)).toBe(want);
  });

  it('stays quiet for 10 s after a power action from the page', () => {
    vi.useFakeTimers();
    notePowerAction('p');
    vi.advanceTimersByTime(5000);
    expect(streamWarning('h:1', 'boom', running)).toBeNull();
    vi.advanceTimersByTime(5000);
    expect(streamWarning('h:1', 'boom', running)).toBe('投屏会话异常 (h:1): boom');
  });
});

describe('in-page viewer size', () => {
  it('clamps the stored size and fits it to the window', async () => {
    const { fittedDeviceSize, storedDeviceSize } = await import('../wall/viewerSize');
    expect([null, '', 'x', '-5', '100', '1000', '512'].map(storedDeviceSize)).toEqual([400, 400, 400, 400, 240, 800, 512]);
    expect(fittedDeviceSize(storedDeviceSize('1000'), 2000)).toBe(800);
    expect(fittedDeviceSize(storedDeviceSize('1000'), 900)).toBe(352);
  });
});
