// Pointers and the wheel over the picture, turned into touch and scroll messages in the video frame's pixels.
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
    send(touchMessage(0, id, point, e.pressure || 1, e.buttons || 1));
  }

  function onPointerMove(e: PointerEvent) {
    const rec = pointers.get(e.pointerId);
    if (!rec) return;
    const point = mapEvent(e, currentRect());
    if (!point) return;
    e.preventDefault();
    rec.point = point;
    send(touchMessage(2, rec.id, point, e.pressure || 1, e.buttons || 1));
  }

  function onPointerUp(e: PointerEvent) {
    const rec = pointers.get(e.pointerId);
    if (!rec) return;
    pointers.delete(e.pointerId);
    const point = mapEvent(e, currentRect()) ?? rec.point;
    send(touchMessage(1, rec.id, point, 1, 0));
  }

  function onPointerEnd(e: PointerEvent) {
    const rec = pointers.get(e.pointerId);
    if (!rec) return;
    pointers.delete(e.pointerId);
    send(touchMessage(1, rec.id, rec.point, 1, 0));
  }

  function releaseAll() {
    const all = Array.from(pointers.values());
    pointers.clear();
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
