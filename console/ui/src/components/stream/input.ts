// Pointer, wheel and key events of a viewer turned into the relay's control messages.
export type Rotation = 0 | 90 | 180 | 270;

export const NAV_KEYS = { back: 4, home: 3, appSwitch: 187 } as const;

const KEY_CODES: Record<string, number> = {
  Escape: 111,
  Tab: 61,
  Enter: 66,
  NumpadEnter: 66,
  Backspace: 67,
  Delete: 112,
  Space: 62,
  ArrowUp: 19,
  ArrowDown: 20,
  ArrowLeft: 21,
  ArrowRight: 22,
  Home: 122,
  End: 123,
  PageUp: 92,
  PageDown: 93,
  ShiftLeft: 59,
  ShiftRight: 60,
  ControlLeft: 113,
  MetaLeft: 113,
  ControlRight: 114,
  MetaRight: 114,
  AltLeft: 57,
  AltRight: 58,
  MediaVolumeUp: 24,
  MediaVolumeDown: 25,
};
for (let i = 0; i < 26; i++) KEY_CODES['Key' + String.fromCharCode(65 + i)] = 29 + i;
for (let i = 0; i < 10; i++) KEY_CODES['Digit' + i] = 7 + i;

export const androidKeyCode = (code: string): number | undefined => KEY_CODES[code];

export interface Modifiers {
  shiftKey: boolean;
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
}

export const metaState = (e: Modifiers): number => (e.shiftKey ? 1 : 0) + (e.altKey ? 2 : 0) + (e.ctrlKey || e.metaKey ? 4096 : 0);

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

const swaps = (rotation: number): boolean => rotation === 90 || rotation === 270;

// The picture inside the canvas's bounding box: the unrotated canvas size (swapped for 90/270) fitted and centred.
export function pictureRect(box: Rect, canvasWidth: number, canvasHeight: number, rotation: number): Rect | null {
  if (canvasWidth <= 0 || canvasHeight <= 0 || box.width <= 0 || box.height <= 0) return null;
  const [w, h] = swaps(rotation) ? [canvasHeight, canvasWidth] : [canvasWidth, canvasHeight];
  const scale = Math.min(box.width / w, box.height / h);
  const width = w * scale;
  const height = h * scale;
  return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height };
}

export const inside = (r: Rect, x: number, y: number): boolean =>
  x >= r.left && x <= r.left + r.width && y >= r.top && y <= r.top + r.height;

export interface DevicePoint {
  x: number;
  y: number;
  screenWidth: number;
  screenHeight: number;
}

// A client position to frame pixels, undoing the display rotation (clockwise).
export function mapToDevice(
  rect: Rect,
  clientX: number,
  clientY: number,
  rotation: number,
  frameWidth: number,
  frameHeight: number,
): DevicePoint {
  const e = clientX - rect.left;
  const t = clientY - rect.top;
  const [i, r] = swaps(rotation) ? [rect.height, rect.width] : [rect.width, rect.height];
  let ux: number;
  let uy: number;
  if (rotation === 90) [ux, uy] = [t, r - e];
  else if (rotation === 180) [ux, uy] = [i - e, r - t];
  else if (rotation === 270) [ux, uy] = [i - t, e];
  else [ux, uy] = [e, t];
  const clamp = (v: number, max: number) => Math.min(Math.max(v, 0), max);
  const x = Math.min(Math.round(clamp((ux * frameWidth) / i, frameWidth)), frameWidth - 1);
  const y = Math.min(Math.round(clamp((uy * frameHeight) / r, frameHeight)), frameHeight - 1);
  return { x, y, screenWidth: frameWidth, screenHeight: frameHeight };
}

// −1 for the mouse; touch and pen get the lowest free number from 0.
export function pointerIdFor(pointerType: string, used: Iterable<number>): number {
  if (pointerType === 'mouse') return -1;
  const taken = new Set(used);
  let id = 0;
  while (taken.has(id)) id += 1;
  return id;
}

export function touchMessage(action: 0 | 1 | 2, pointerId: number, p: DevicePoint, pressure: number, buttons: number) {
  return { op: 'touch', action, pointerId, x: p.x, y: p.y, screenWidth: p.screenWidth, screenHeight: p.screenHeight, pressure, buttons };
}

export function scrollMessage(p: DevicePoint, deltaY: number, shift: boolean) {
  const dir = deltaY < 0 ? 1 : -1;
  return {
    op: 'scroll',
    x: p.x,
    y: p.y,
    screenWidth: p.screenWidth,
    screenHeight: p.screenHeight,
    hScroll: shift ? dir : 0,
    vScroll: shift ? 0 : dir,
    buttons: 0,
  };
}

// Navigation buttons: key down then key up.
export const keyPress = (keycode: number) => [
  { op: 'key', keycode, action: 0, metastate: 0 },
  { op: 'key', keycode, action: 1, metastate: 0 },
];

// --- The box's own (RTSP) control channel: a canvas size, touches in canvas pixels along the video's axes,
// key-down of a few box keys, and text.
export interface CanvasSize {
  w: number;
  h: number;
}

// w runs along the video's vertical axis: the picture's height when unrotated, its width when turned 90/270.
export function rtspCanvasSize(rect: { width: number; height: number }, rotation: number): CanvasSize {
  return swaps(rotation)
    ? { w: Math.round(rect.width), h: Math.round(rect.height) }
    : { w: Math.round(rect.height), h: Math.round(rect.width) };
}

const RTSP_KEYS: Record<number, number> = { 3: 6, 4: 5, 24: 8, 25: 9, 187: 11 };

// The box message for a touch, key or text (without the canvas step), or null when the box has none for it.
export function rtspTranslate(
  m: Record<string, unknown>,
  canvas: CanvasSize | null,
  video: { width: number; height: number },
): Record<string, unknown> | null {
  if (m.op === 'text') return { op: 'text', text: m.text };
  if (m.op === 'key') {
    if (Number(m.action ?? 0) !== 0) return null;
    const box = RTSP_KEYS[Number(m.keycode ?? m.key)];
    return box === undefined ? null : { op: 'key', key: box };
  }
  if (m.op !== 'touch' || !canvas) return null;
  const W = Number(m.screenWidth) || video.width;
  const H = Number(m.screenHeight) || video.height;
  if (!(W > 0) || !(H > 0)) return null;
  const clamp = (v: number, max: number) => Math.round(Math.min(Math.max(v, 0), max));
  const x = clamp((Number(m.y) / H) * canvas.w, canvas.w);
  const y = clamp((Number(m.x) / W) * canvas.h, canvas.h);
  const a = Number(m.action);
  return { op: a === 0 ? 'touch' : a === 1 ? 'up' : 'move', x, y };
}
