import { describe, expect, it } from 'vitest';
import {
  applyGroupOp,
  controlWindowAddress,
  deviceKey,
  groupTargets,
  isDeviceStarting,
  isRecoverableStreamError,
  normalizeMembers,
  parseMembers,
  splitErrorCode,
  wallPlacements,
} from '../group';
import { windowLabelFor } from '../controlWindow';
import { controlWindowSize, pictureArea } from '../windowSizing';

describe('control groups', () => {
  it.each([
    ['192.168.1.20', 30001, 'cloud-control-192-168-1-20-30001'],
    ['fe80::1', 30001, 'cloud-control-fe80--1-30001'],
    ['', 5555, 'cloud-control-unknown-5555'],
  ])('labels %s:%d as %s', (ip, port, label) => {
    expect(windowLabelFor(ip, port)).toBe(label);
  });

  it('keeps member lists trimmed, unique and in first-seen order', () => {
    expect(normalizeMembers([' a:1 ', 'b:2', '', 'a:1'])).toEqual(['a:1', 'b:2']);
    expect(parseMembers('a:1,,b:2,a:1')).toEqual(['a:1', 'b:2']);
    expect(parseMembers(5)).toEqual([]);
    expect(deviceKey('h', '')).toBe('');
  });

  it.each([
    [['a'], { op: 'set', members: ['b', 'b', 'c'] }, ['b', 'c']],
    [['a'], { op: 'add', key: 'b' }, ['a', 'b']],
    [['a', 'b'], { op: 'add', key: 'b' }, ['a', 'b']],
    [['a', 'b'], { op: 'remove', key: 'a' }, ['b']],
    [['a', 'b'], { op: 'remove' }, ['a', 'b']],
  ] as const)('applies %o %o', (list, op, want) => {
    expect(applyGroupOp([...list], op as never)).toEqual(want);
  });

  it('mirrors only in a group of two or more that holds the key', () => {
    expect(groupTargets(['a'], 'a')).toBeUndefined();
    expect(groupTargets(['a', 'b'], 'a')).toEqual(['a', 'b']);
    expect(groupTargets(['a', 'b'], 'c')).toBeUndefined();
  });

  it.each([
    ['ERR_DEVICE_STARTING|云机正在启动', ['ERR_DEVICE_STARTING', '云机正在启动'], true, false],
    ['video 流中断：EOF', [null, 'video 流中断：EOF'], false, true],
    ['AB|x', [null, 'AB|x'], false, false],
    ['云机正在启动，请稍候', [null, '云机正在启动，请稍候'], true, false],
    ['E1X|  帧尺寸异常 ', ['E1X', '帧尺寸异常'], false, false],
  ])('classifies %s', (text, split, starting, recoverable) => {
    expect(splitErrorCode(text)).toEqual(split);
    expect(isDeviceStarting(text)).toBe(starting);
    expect(isRecoverableStreamError(text)).toBe(recoverable);
  });

  it('places three windows over 1280x800 in three centred columns', () => {
    const p = wallPlacements(3, { x: 0, y: 0, width: 1280, height: 800 });
    expect(p.map((t) => [t.width, t.height])).toEqual([
      [421, 800],
      [421, 800],
      [421, 800],
    ]);
    expect(p.map((t) => t.x)).toEqual([0, 429, 858]);
  });

  it('centres a short last row and falls back to 320 wide tiles on a narrow area', () => {
    const p = wallPlacements(3, { x: 0, y: 0, width: 900, height: 1000 });
    expect(p.map((t) => [t.x, t.y, t.width, t.height])).toEqual([
      [14, 0, 432, 496],
      [454, 0, 432, 496],
      [234, 504, 432, 496],
    ]);
    const narrow = wallPlacements(2, { x: 10, y: 0, width: 300, height: 150 });
    expect(narrow.map((t) => [t.x, t.width, t.height])).toEqual([
      [10, 320, 200],
      [10, 320, 200],
    ]);
    expect(wallPlacements(0, { x: 0, y: 0, width: 100, height: 100 })).toEqual([]);
  });

  it('writes the control window address with its keys in order', () => {
    expect(
      controlWindowAddress(
        { name: 'n 1', label: 'L', hostIp: '10.0.0.2', adbPort: 30001, apiPort: 30002, androidType: 'V3' },
        ['10.0.0.2:30001', '10.0.0.3:30001'],
        { x: 0, y: 0, width: 432, height: 400.4 },
      ),
    ).toBe(
      '/#/cloud-control/stream?name=n+1&label=L&hostIp=10.0.0.2&adbPort=30001&apiPort=30002&androidType=V3' +
        '&group=10.0.0.2%3A30001%2C10.0.0.3%3A30001&fitH=400',
    );
  });

  it('sizes the window to the video under 90 % of the screen, and fits the picture in the body', () => {
    const base = { rotation: 0, bodyWidth: 400, bodyHeight: 700, headerHeight: 36, footerHeight: 40, toolbarWidth: 40, fitH: 0 };
    expect(controlWindowSize({ ...base, videoWidth: 720, videoHeight: 1280, availableHeight: 2000 })).toEqual({ width: 440, height: 787 });
    expect(controlWindowSize({ ...base, videoWidth: 720, videoHeight: 1280, availableHeight: 800 })).toEqual({ width: 402, height: 720 });
    expect(controlWindowSize({ ...base, videoWidth: 720, videoHeight: 1280, rotation: 90, availableHeight: 1000 })).toEqual({ width: 440, height: 301 });
    expect(pictureArea(720, 1280, 0, { width: 400, height: 400 })).toEqual({ width: 225, height: 400 });
    expect(pictureArea(0, 0, 0, { width: 400, height: 400 })).toEqual({ width: 400, height: 400 });
  });
});
