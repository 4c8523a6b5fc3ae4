// Pointers and the wheel over the picture, turned into touch and scroll messages in the video frame's pixels. Only
// the primary button (a mouse's left button, a pen's tip, a finger) touches the screen; the other buttons belong to
// the page (its menus). A touch, once down, ends on its pointer's release wherever that happens, on a cancel, a lost
// capture, a move that shows the button already up, or when the window loses the focus: none stays down.
import type { Ref } from 'vue';
import { inside, mapToDevice, pictureRect, pointerIdFor, scrollMessage, touchMessage, type DevicePoint, type Rect } from '../input';
import type { ViewerProps } from './props';

export interface PointerInputDeps {
  props: ViewerProps;
  canvas: Ref<HTMLCanvasElement | null>;
  pictureReady: Ref<boolean>;
  video: { width: Ref<number>; height: Ref<number> };
  send: (message: Record<string, unknown>) => void;
  // The element that takes the keyboard focus when the picture is pressed.
  takeFocus: () => void;
}

export function usePointerInput({ props, canvas, pictureReady, video, send, takeFocus }: PointerInputDeps) {
  const pointers = new Map<number, { id: number; point: DevicePoint }>();
  const PRIMARY = 1;
  // Only the primary button is passed on, whatever else is held.
  const primaryButtons = (e: PointerEvent) => e.buttons & PRIMARY || PRIMARY;

  // While a touch is down, its release is watched on the whole window: one outside the picture still ends it.
  let watching = false;
  function watchReleases(on: boolean) {
    if (on === watching || typeof window === 'undefined') return;
    watching = on;
    if (on) {
      window.addEventListener('pointerup', onPointerUp, true);
      window.addEventListener('pointercancel', onPointerEnd, true);
    } else {
      window.removeEventListener('pointerup', onPointerUp, true);
      window.removeEventListener('pointercancel', onPointerEnd, true);
    }
  }

  // The picture's rectangle on screen, while a frame is shown.
  function currentRect(): Rect | null {
    const c = canvas.value;
    if (!c || !pictureReady.value || !c.width || !c.height) return null;
    return pictureRect(c.getBoundingClientRect(), c.width, c.height, props.rotation);
  }

  function mapEvent(e: { clientX: number; clientY: number }, rect: Rect | null) {
    if (!rect) return null;
    return mapToDevice(rect, e.clientX, e.clientY, props.rotation, video.width.value || canvas.value!.width, video.height.value || canvas.value!.height);
  }

  function onPointerDown(e: PointerEvent) {
    if (e.button === 0) startTouch(e);
  }

  function startTouch(e: PointerEvent) {
    if (!props.interactive || pointers.has(e.pointerId)) return;
    if (props.engine === 'rtsp' && pointers.size > 0) return;
    const rect = currentRect();
    if (!rect || !inside(rect, e.clientX, e.clientY)) return;
    e.preventDefault();
    takeFocus();
    try {
      (e.target as Element).setPointerCapture?.(e.pointerId);
    } catch {
      // capture is a nicety
    }
    const point = mapEvent(e, rect)!;
    const id = pointerIdFor(e.pointerType, Array.from(pointers.values(), (p) => p.id));
    pointers.set(e.pointerId, { id, point });
    watchReleases(true);
    send(touchMessage(0, id, point, e.pressure || 1, primaryButtons(e)));
  }

  function onPointerMove(e: PointerEvent) {
    const rec = pointers.get(e.pointerId);
    if (!rec) {
      // The primary button pressed while the web view holds another one down (a right button whose release the
      // page's menu took is never reported up) comes as a move, not as a press.
      if (e.button === 0 && e.buttons & PRIMARY) startTouch(e);
      return;
    }
    // The release went somewhere this viewer never heard of (another window, a menu of the system).
    if (!(e.buttons & PRIMARY)) {
      onPointerUp(e);
      return;
    }
    const point = mapEvent(e, currentRect());
    if (!point) return;
    e.preventDefault();
    rec.point = point;
    send(touchMessage(2, rec.id, point, e.pressure || 1, primaryButtons(e)));
  }

  function forget(pointerId: number) {
    const rec = pointers.get(pointerId);
    if (!rec) return null;
    pointers.delete(pointerId);
    if (pointers.size === 0) watchReleases(false);
    return rec;
  }

  function onPointerUp(e: PointerEvent) {
    const rec = forget(e.pointerId);
    if (!rec) return;
    const point = mapEvent(e, currentRect()) ?? rec.point;
    send(touchMessage(1, rec.id, point, 1, 0));
  }

  function onPointerEnd(e: PointerEvent) {
    const rec = forget(e.pointerId);
    if (!rec) return;
    send(touchMessage(1, rec.id, rec.point, 1, 0));
  }

  function releaseAll() {
    const all = Array.from(pointers.values());
    pointers.clear();
    watchReleases(false);
    for (const rec of all) send(touchMessage(1, rec.id, rec.point, 1, 0));
  }

  function onWheel(e: WheelEvent) {
    if (!props.interactive) return;
    const rect = currentRect();
    if (!rect || !inside(rect, e.clientX, e.clientY)) return;
    const point = mapEvent(e, rect)!;
    send(scrollMessage(point, e.deltaY, e.shiftKey));
  }

  return { currentRect, onPointerDown, onPointerMove, onPointerUp, onPointerEnd, onWheel, releaseAll };
}
