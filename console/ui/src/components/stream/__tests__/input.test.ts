import { describe, expect, it } from 'vitest';
import { androidKeyCode, mapToDevice, metaState, pictureRect, pointerIdFor, rtspCanvasSize, rtspTranslate, scrollMessage } from '../input';

const mods = (m: Partial<{ shiftKey: boolean; altKey: boolean; ctrlKey: boolean; metaKey: boolean }>) => ({
  shiftKey: false,
  altKey: false,
  ctrlKey: false,
  metaKey: false,
  ...m,
});

describe('viewer input', () => {
  // A 720x1280 frame shown in a 360x640 box at (100, 50) unrotated, or in 640x360 rotated.
  const portrait = { left: 100, top: 50, width: 360, height: 640 };
  const landscape = { left: 100, top: 50, width: 640, height: 360 };
  it.each([
    [0, portrait, 100, 50, 0, 0],
    [0, portrait, 460, 690, 719, 1279],
    [0, portrait, 280, 370, 360, 640],
    [90, landscape, 100, 50, 0, 1279], // top-left of the shown picture
    [90, landscape, 740, 50, 0, 0],
    [90, landscape, 420, 230, 360, 640],
    [180, portrait, 100, 50, 719, 1279],
    [270, landscape, 100, 50, 719, 0],
    [0, portrait, 0, 0, 0, 0], // clamped
  ])('rotation %d maps a click to device coordinates', (rotation, rect, cx, cy, x, y) => {
    expect(mapToDevice(rect, cx, cy, rotation, 720, 1280)).toEqual({ x, y, screenWidth: 720, screenHeight: 1280 });
  });

  it.each([
    [{ left: 0, top: 0, width: 400, height: 400 }, 720, 1280, 0, { left: 87.5, top: 0, width: 225, height: 400 }],
    [{ left: 0, top: 0, width: 400, height: 400 }, 720, 1280, 90, { left: 0, top: 87.5, width: 400, height: 225 }],
  ])('fits the picture in its box', (box, w, h, rot, want) => {
    expect(pictureRect(box, w, h, rot)).toEqual(want);
  });

  it('numbers pointers: the mouse is -1, fingers take the lowest free number', () => {
    expect(pointerIdFor('mouse', [])).toBe(-1);
    expect(pointerIdFor('touch', [])).toBe(0);
    expect(pointerIdFor('touch', [0])).toBe(1);
    expect(pointerIdFor('touch', [1])).toBe(0); // the first finger lifted
  });

  it.each([
    [-120, true, 1, 0],
    [-120, false, 0, 1],
    [120, false, 0, -1],
    [120, true, -1, 0],
  ])('wheel delta %d with Shift %s scrolls %d/%d', (dy, shift, h, v) => {
    const m = scrollMessage({ x: 1, y: 2, screenWidth: 720, screenHeight: 1280 }, dy, shift);
    expect([m.hScroll, m.vScroll, m.buttons, m.op]).toEqual([h, v, 0, 'scroll']);
  });

  it.each([
    ['KeyA', mods({ metaKey: true }), 29, 4096],
    ['KeyZ', mods({ shiftKey: true }), 54, 1],
    ['Digit0', mods({ altKey: true, ctrlKey: true }), 7, 4098],
    ['Enter', mods({}), 66, 0],
    ['MetaRight', mods({}), 114, 0],
    ['Backspace', mods({}), 67, 0],
  ])('key %s gives Android key %d with meta state %d', (code, m, keycode, meta) => {
    expect(androidKeyCode(code)).toBe(keycode);
    expect(metaState(m)).toBe(meta);
  });

  it('leaves unmapped keys to the page', () => {
    expect(androidKeyCode('F5')).toBeUndefined();
  });
});

describe('box (RTSP) control translation', () => {
  const video = { width: 720, height: 1280 };
  it.each([
    [{ op: 'touch', action: 0, x: 360, y: 320, screenWidth: 720, screenHeight: 1280 }, { op: 'touch', x: 160, y: 180 }],
    [{ op: 'touch', action: 2, x: 0, y: 1280 }, { op: 'move', x: 640, y: 0 }],
    [{ op: 'touch', action: 1, x: 800, y: -5, screenWidth: 720, screenHeight: 1280 }, { op: 'up', x: 0, y: 360 }],
    [{ op: 'key', keycode: 3, action: 0 }, { op: 'key', key: 6 }],
    [{ op: 'key', keycode: 187, action: 0 }, { op: 'key', key: 11 }],
    [{ op: 'key', keycode: 3, action: 1 }, null],
    [{ op: 'key', keycode: 29, action: 0 }, null],
    [{ op: 'scroll', x: 1, y: 1 }, null],
    [{ op: 'setClipboard', text: 'x' }, null],
    [{ op: 'text', text: 'hi' }, { op: 'text', text: 'hi' }],
  ])('%o becomes %o', (m, want) => {
    expect(rtspTranslate(m, { w: 640, h: 360 }, video)).toEqual(want);
  });

  it('drops touches without a canvas and measures the canvas along the video axes', () => {
    expect(rtspTranslate({ op: 'touch', action: 0, x: 1, y: 1 }, null, video)).toBeNull();
    expect(rtspCanvasSize({ width: 360.4, height: 640 }, 0)).toEqual({ w: 640, h: 360 });
    expect(rtspCanvasSize({ width: 640, height: 360 }, 90)).toEqual({ w: 640, h: 360 });
  });
});
