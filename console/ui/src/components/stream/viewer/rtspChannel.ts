// The box's own control channel (RTSP engine): the canvas size the box maps touches to, touches in canvas pixels,
// a few keys, and a watchdog for video that stops without a closed socket.
import type { ComputedRef, Ref } from 'vue';
import { rtspCanvasSize, rtspTranslate, type CanvasSize, type Rect } from '../input';
import type { StreamSocket } from '../StreamSocket';
import { traceMark } from '../trace';
import type { ViewerProps } from './props';

const STALL_TICK_MS = 2000;
const STALL_MS = 4000;
const CANVAS_SETTLE_MS = 150;

export interface RtspChannelDeps {
  props: ViewerProps;
  key: ComputedRef<string>;
  socket: () => StreamSocket | null;
  currentRect: () => Rect | null;
  video: { width: Ref<number>; height: Ref<number> };
  groupTargets: () => string[] | undefined;
  requestKeyframe: () => void;
  // Video is not expected now (the window is hidden or decoding paused).
  idle: () => boolean;
}

// What became of a message: written (true), not written (false), nothing the box has for it ('none'), or dropped
// before it could be written ('dropped').
export type BoxWrite = boolean | 'none' | 'dropped';

export function useRtspChannel({ props, key, socket, currentRect, video, groupTargets, requestKeyframe, idle }: RtspChannelDeps) {
  let lastCanvasSent: CanvasSize | null = null;
  let lastVideoAt = 0;
  let stallKeyframeSent = false;
  let stallTimer: ReturnType<typeof setInterval> | null = null;
  let canvasObserver: ResizeObserver | null = null;
  let canvasSettle: ReturnType<typeof setTimeout> | null = null;

  const sameCanvas = (a: CanvasSize | null, b: CanvasSize | null) => !!a && !!b && a.w === b.w && a.h === b.h;

  function currentCanvas(): CanvasSize | null {
    const rect = currentRect();
    return rect ? rtspCanvasSize(rect, props.rotation) : null;
  }

  // The size is remembered only once the box was told.
  function sendCanvas(): boolean {
    const c = currentCanvas();
    if (!c || sameCanvas(c, lastCanvasSent)) return false;
    const targets = groupTargets();
    const m: Record<string, unknown> = { op: 'canvas', w: c.w, h: c.h };
    if (targets && targets.length) m.targets = targets;
    if (socket()?.send(m)) lastCanvasSent = c;
    return true;
  }

  // A new connection: the box is told the size again.
  function opened() {
    lastCanvasSent = null;
    sendCanvas();
  }

  function write(message: Record<string, unknown>, targets: string[] | undefined): BoxWrite {
    let canvas: CanvasSize | null = null;
    if (message.op === 'touch') {
      canvas = currentCanvas() ?? (Number(message.action) === 1 ? lastCanvasSent : null);
      if (!canvas) return 'dropped';
      if (!sameCanvas(canvas, lastCanvasSent)) sendCanvas();
      if (!sameCanvas(canvas, lastCanvasSent)) return 'dropped';
    }
    const out = rtspTranslate(message, canvas, { width: video.width.value, height: video.height.value });
    if (!out) return 'none';
    if (targets && targets.length) out.targets = targets;
    return !!socket()?.send(out);
  }

  function noteVideo() {
    lastVideoAt = Date.now();
    stallKeyframeSent = false;
  }

  // Video that stops without a closed socket: first a keyframe, then a reconnect.
  function startStallWatchdog() {
    stopStallWatchdog();
    stallTimer = setInterval(() => {
      if (!lastVideoAt) return;
      if (idle()) {
        lastVideoAt = Date.now();
        return;
      }
      if (Date.now() - lastVideoAt < STALL_MS) return;
      if (!stallKeyframeSent) {
        stallKeyframeSent = true;
        traceMark(key.value, 'fe_rtsp_stall_keyframe');
        requestKeyframe();
      } else {
        stallKeyframeSent = false;
        lastVideoAt = Date.now();
        traceMark(key.value, 'fe_rtsp_stall_reconnect');
        socket()?.reconnect();
      }
    }, STALL_TICK_MS);
  }
  function stopStallWatchdog() {
    if (stallTimer) clearInterval(stallTimer);
    stallTimer = null;
    lastVideoAt = 0;
  }

  function observeCanvas(canvas: HTMLCanvasElement | null) {
    if (props.engine !== 'rtsp' || !canvas || typeof ResizeObserver === 'undefined') return;
    canvasObserver = new ResizeObserver(() => {
      if (canvasSettle) clearTimeout(canvasSettle);
      canvasSettle = setTimeout(() => {
        canvasSettle = null;
        if (sendCanvas()) requestKeyframe();
      }, CANVAS_SETTLE_MS);
    });
    canvasObserver.observe(canvas);
  }

  function stopObserving() {
    canvasObserver?.disconnect();
    if (canvasSettle) clearTimeout(canvasSettle);
  }

  return { sendCanvas, opened, write, noteVideo, startStallWatchdog, stopStallWatchdog, observeCanvas, stopObserving };
}
