import { afterEach, describe, expect, it } from 'vitest';
import { ref } from 'vue';
import { usePointerInput } from '../viewer/pointerInput';

// A 720x1280 picture shown at 360x640 from the window's top-left corner.
function setup() {
  const canvas = document.createElement('canvas');
  canvas.width = 720;
  canvas.height = 1280;
  canvas.getBoundingClientRect = () => ({ left: 0, top: 0, width: 360, height: 640, right: 360, bottom: 640, x: 0, y: 0, toJSON() {} });
  document.body.appendChild(canvas);
  const sent: Record<string, unknown>[] = [];
  const props = { interactive: true, engine: 'scrcpy', rotation: 0 } as never;
  const input = usePointerInput({
    props,
    canvas: ref(canvas),
    pictureReady: ref(true),
    video: { width: ref(720), height: ref(1280) },
    send: (m) => sent.push(m),
    takeFocus: () => {},
  });
  canvas.addEventListener('pointerdown', input.onPointerDown);
  canvas.addEventListener('pointermove', input.onPointerMove);
  canvas.addEventListener('pointerup', input.onPointerUp);
  canvas.addEventListener('pointercancel', input.onPointerEnd);
  canvas.addEventListener('lostpointercapture', input.onPointerEnd);
  const touches = () => sent.map((m) => [m.action, m.pointerId, m.x, m.y, m.buttons]);
  return { canvas, input, sent, touches };
}

const pointer = (type: string, init: PointerEventInit) => new PointerEvent(type, { pointerId: 1, pointerType: 'mouse', bubbles: true, cancelable: true, ...init });

afterEach(() => {
  document.body.innerHTML = '';
});

describe('pointers on the picture', () => {
  it.each([
    ['a right press', 'mouse', 2, 2],
    ['a middle press', 'mouse', 1, 4],
    ["a pen's barrel button", 'pen', 2, 2],
    ["a pen's eraser", 'pen', 5, 32],
  ])('%s never reaches the instance and leaves the page its menu', (_, pointerType, button, buttons) => {
    const { canvas, sent } = setup();
    const down = pointer('pointerdown', { pointerType, button, buttons, clientX: 100, clientY: 100 });
    canvas.dispatchEvent(down);
    canvas.dispatchEvent(pointer('pointermove', { pointerType, button: -1, buttons, clientX: 120, clientY: 140 }));
    canvas.dispatchEvent(pointer('pointerup', { pointerType, button, buttons: 0, clientX: 120, clientY: 140 }));
    expect(sent).toEqual([]);
    expect(down.defaultPrevented).toBe(false);
  });

  it.each([
    ['mouse', 1],
    ['pen', 1],
    ['touch', 1],
  ])('the primary contact of a %s touches the screen', (pointerType, buttons) => {
    const { canvas, touches } = setup();
    canvas.dispatchEvent(pointer('pointerdown', { pointerType, button: 0, buttons, clientX: 180, clientY: 320 }));
    canvas.dispatchEvent(pointer('pointerup', { pointerType, button: 0, buttons: 0, clientX: 180, clientY: 320 }));
    const id = pointerType === 'mouse' ? -1 : 0;
    expect(touches()).toEqual([
      [0, id, 360, 640, 1],
      [1, id, 360, 640, 0],
    ]);
  });

  it('after a right press whose release never came, a left click (reported as moves) touches the screen once', () => {
    const { canvas, sent, touches } = setup();
    canvas.dispatchEvent(pointer('pointerdown', { button: 2, buttons: 2, clientX: 10, clientY: 10 }));
    canvas.dispatchEvent(pointer('pointermove', { button: -1, buttons: 2, clientX: 20, clientY: 20 }));
    expect(sent).toEqual([]);
    canvas.dispatchEvent(pointer('pointermove', { button: 0, buttons: 3, clientX: 20, clientY: 20 }));
    canvas.dispatchEvent(pointer('pointermove', { button: 0, buttons: 2, clientX: 20, clientY: 20 }));
    expect(touches()).toEqual([
      [0, -1, 40, 40, 1],
      [1, -1, 40, 40, 0],
    ]);
  });

  it('a second button pressed during a drag does not reach the instance', () => {
    const { canvas, touches } = setup();
    canvas.dispatchEvent(pointer('pointerdown', { button: 0, buttons: 1, clientX: 10, clientY: 10 }));
    canvas.dispatchEvent(pointer('pointermove', { button: 2, buttons: 3, clientX: 20, clientY: 10 }));
    expect(touches()).toEqual([
      [0, -1, 20, 20, 1],
      [2, -1, 40, 20, 1],
    ]);
  });

  it.each([
    ['a release outside the picture', (c: HTMLCanvasElement) => window.dispatchEvent(pointer('pointerup', { button: 0, buttons: 0, clientX: 900, clientY: 900 })), [1, -1, 719, 1279, 0]],
    ['a cancelled pointer', (c: HTMLCanvasElement) => c.dispatchEvent(pointer('pointercancel', {})), [1, -1, 20, 20, 0]],
    ['a lost capture', (c: HTMLCanvasElement) => c.dispatchEvent(pointer('lostpointercapture', {})), [1, -1, 20, 20, 0]],
    ['a move with the button already up', (c: HTMLCanvasElement) => c.dispatchEvent(pointer('pointermove', { button: -1, buttons: 0, clientX: 50, clientY: 50 })), [1, -1, 100, 100, 0]],
  ])('%s ends the touch, and later moves send nothing', (_, end, up) => {
    const { canvas, touches } = setup();
    canvas.dispatchEvent(pointer('pointerdown', { button: 0, buttons: 1, clientX: 10, clientY: 10 }));
    end(canvas);
    canvas.dispatchEvent(pointer('pointermove', { button: -1, buttons: 0, clientX: 60, clientY: 60 }));
    canvas.dispatchEvent(pointer('pointerup', { button: 0, buttons: 0, clientX: 60, clientY: 60 }));
    expect(touches()).toEqual([[0, -1, 20, 20, 1], up]);
  });

  it('releasing all pointers ends every touch once, and stops listening to the window', () => {
    const { canvas, input, touches } = setup();
    canvas.dispatchEvent(pointer('pointerdown', { pointerId: 5, pointerType: 'touch', button: 0, buttons: 1, clientX: 10, clientY: 10 }));
    canvas.dispatchEvent(pointer('pointerdown', { pointerId: 6, pointerType: 'touch', button: 0, buttons: 1, clientX: 30, clientY: 10 }));
    input.releaseAll();
    window.dispatchEvent(pointer('pointerup', { pointerId: 5, pointerType: 'touch', button: 0, buttons: 0 }));
    expect(touches()).toEqual([
      [0, 0, 20, 20, 1],
      [0, 1, 60, 20, 1],
      [1, 0, 20, 20, 0],
      [1, 1, 60, 20, 0],
    ]);
  });
});
