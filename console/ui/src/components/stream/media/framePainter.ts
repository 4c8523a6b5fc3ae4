// Puts a viewer's decoded frames on its canvas. Where a frame hands out its planes in a layout this code reads
// (I420, NV12), the planes are copied out, the frame goes back to the decoder at once and the picture is turned
// into RGB at the canvas's own size here. Drawing the frame itself with drawImage holds the decoder's picture
// while the web view converts the whole frame on the page's thread; with a wall of viewers that starved the
// decoders (a few painted frames per second each). Frames without readable planes, or whose copy fails, are
// drawn with drawImage as before.
import { canvasSize } from './canvasSize';

export type PlanarFormat = 'I420' | 'NV12';

export interface PlaneSpan {
  offset: number;
  stride: number;
}

// Fixed-point (x1024) lookup tables of one YUV matrix and range.
export interface YuvTables {
  y: Int32Array;
  rv: Int32Array;
  gu: Int32Array;
  gv: Int32Array;
  bu: Int32Array;
}

const tableCache = new Map<string, YuvTables>();

// BT.709 where the frame says so, BT.601 otherwise (what SD streams without a colour description mean).
export function yuvTables(matrix: string | null | undefined, fullRange: boolean): YuvTables {
  const bt709 = matrix === 'bt709';
  const key = `${bt709}:${fullRange}`;
  const hit = tableCache.get(key);
  if (hit) return hit;
  const [kr, kb] = bt709 ? [0.2126, 0.0722] : [0.299, 0.114];
  const kg = 1 - kr - kb;
  const ys = fullRange ? 1 : 255 / 219;
  const cs = fullRange ? 1 : 255 / 224;
  const t: YuvTables = {
    y: new Int32Array(256),
    rv: new Int32Array(256),
    gu: new Int32Array(256),
    gv: new Int32Array(256),
    bu: new Int32Array(256),
  };
  for (let i = 0; i < 256; i += 1) {
    const c = (i - 128) * cs;
    t.y[i] = Math.round((fullRange ? i : i - 16) * ys * 1024);
    t.rv[i] = Math.round(2 * (1 - kr) * c * 1024);
    t.bu[i] = Math.round(2 * (1 - kb) * c * 1024);
    t.gu[i] = Math.round(((2 * kb * (1 - kb)) / kg) * c * 1024);
    t.gv[i] = Math.round(((2 * kr * (1 - kr)) / kg) * c * 1024);
  }
  tableCache.set(key, t);
  return t;
}

// Source columns (or rows) sampled for each output one: two taps a quarter of the step either side of the
// centre, so that a picture shrunk to half or less averages its pixels instead of skipping every other one.
function taps(outLen: number, srcLen: number): [Int32Array, Int32Array] {
  const a = new Int32Array(outLen);
  const b = new Int32Array(outLen);
  const step = srcLen / outLen;
  const q = step >= 1.5 ? step / 4 : 0;
  for (let i = 0; i < outLen; i += 1) {
    const centre = (i + 0.5) * step;
    a[i] = Math.min(srcLen - 1, Math.max(0, Math.floor(centre - q)));
    b[i] = Math.min(srcLen - 1, Math.max(0, Math.floor(centre + q)));
  }
  return [a, b];
}

// Converts a width x height planar picture in `src` (planes as copyTo laid them out) into `out`, an RGBA picture
// of outWidth x outHeight. Alpha is left as it is.
export function yuvToRgba(
  src: Uint8Array,
  planes: PlaneSpan[],
  format: PlanarFormat,
  width: number,
  height: number,
  out: Uint8ClampedArray,
  outWidth: number,
  outHeight: number,
  t: YuvTables,
): void {
  const [xa, xb] = taps(outWidth, width);
  const [ya, yb] = taps(outHeight, height);
  const Y = planes[0];
  const U = planes[1];
  const nv12 = format === 'NV12';
  const V = nv12 ? planes[1] : planes[2];
  const cstep = nv12 ? 2 : 1;
  const vShift = nv12 ? 1 : 0;
  let o = 0;
  for (let y = 0; y < outHeight; y += 1) {
    const r0 = Y.offset + ya[y] * Y.stride;
    const r1 = Y.offset + yb[y] * Y.stride;
    const crow = ((ya[y] + yb[y]) >> 2) as number;
    const uRow = U.offset + crow * U.stride;
    const vRow = V.offset + crow * V.stride + vShift;
    for (let x = 0; x < outWidth; x += 1) {
      const x0 = xa[x];
      const x1 = xb[x];
      const l = t.y[(src[r0 + x0] + src[r0 + x1] + src[r1 + x0] + src[r1 + x1] + 2) >> 2];
      const cx = ((x0 + x1) >> 2) * cstep;
      const u = src[uRow + cx];
      const v = src[vRow + cx];
      out[o] = (l + t.rv[v]) >> 10;
      out[o + 1] = (l - t.gu[u] - t.gv[v]) >> 10;
      out[o + 2] = (l + t.bu[u]) >> 10;
      o += 4;
    }
  }
}

const PLANAR: readonly string[] = ['I420', 'NV12'];

// Which canvases are on screen: one observer for every painter. A wall of live tiles shows a few of them at a
// time; converting the pictures of the rest cost the page's thread most of its time, which the decoders' frames
// then waited for. A tile that scrolls in shows its stream from the next decoded frame on (a thirtieth of a
// second at the wall's rates); the margin covers a page that scrolls as a whole.
const shownListeners = new Map<Element, (shown: boolean) => void>();
let shownObserver: IntersectionObserver | null = null;

function observeShown(el: Element, listener: (shown: boolean) => void): (() => void) | null {
  if (typeof IntersectionObserver === 'undefined' || typeof el.getBoundingClientRect !== 'function') return null;
  shownObserver ??= new IntersectionObserver(
    (entries) => {
      for (const e of entries) shownListeners.get(e.target)?.(e.isIntersecting);
    },
    { rootMargin: '25% 0px' },
  );
  const o = shownObserver;
  shownListeners.set(el, listener);
  o.observe(el);
  return () => {
    shownListeners.delete(el);
    o.unobserve(el);
  };
}

export interface PaintedFrame {
  width: number;
  height: number;
  timestamp: number;
}

export class FramePainter {
  private copyBroken = false;
  private busy = false;
  // The copy under way with its turn after it; settled once no picture is being copied out.
  private copying: Promise<void> | null = null;
  private pending: { frame: VideoFrame; done: (f: PaintedFrame) => void } | null = null;
  // Bumped by drop(): a copy still under way then paints nothing and reports nothing.
  private generation = 0;
  private buffer: Uint8Array | null = null;
  private image: ImageData | null = null;
  private lastSize: { width: number; height: number } | null = null;
  private skippedFrames = 0;
  private lastPath: 'copy' | 'draw' | null = null;
  // On screen, as far as the observer has told; a canvas it has not reported on yet counts as shown.
  private onScreen = true;
  private unobserve: (() => void) | null;

  constructor(
    private readonly canvas: HTMLCanvasElement,
    private readonly devicePixelRatio: () => number,
  ) {
    this.unobserve = observeShown(canvas, (shown) => (this.onScreen = shown));
  }

  // Whether the canvas is on (or near) the screen: frames of one that is not need not be painted.
  get shown(): boolean {
    return this.onScreen;
  }

  // Stops watching the canvas; the painter paints on as if it were shown.
  dispose(): void {
    this.unobserve?.();
    this.unobserve = null;
    this.onScreen = true;
  }

  // Frames given back without painting because a newer one arrived while the one before was being copied.
  get skipped(): number {
    return this.skippedFrames;
  }

  // How the last frame reached the canvas: its planes copied out and converted here, or drawn by the web view.
  get path(): 'copy' | 'draw' | null {
    return this.lastPath;
  }

  // Paints the frame (and closes it); `done` runs once it is on the canvas.
  paint(frame: VideoFrame, done: (f: PaintedFrame) => void): void {
    if (this.copyBroken || typeof frame.copyTo !== 'function' || !PLANAR.includes(frame.format ?? '')) {
      this.drawDirect(frame, done);
      return;
    }
    if (this.busy) {
      // Only the newest frame waits; an older waiting one is given back unpainted.
      if (this.pending) {
        this.pending.frame.close();
        this.skippedFrames += 1;
      }
      this.pending = { frame, done };
      return;
    }
    this.copy(frame, done);
  }

  // For a decoder about to close: gives back the frame waiting for its turn (the copy under way would start its
  // copy next, out of that decoder) and settles once no picture is being copied out of its frame. The copy under
  // way still paints.
  whenIdle(): Promise<void> {
    this.giveBackWaiting();
    return this.copying ?? Promise.resolve();
  }

  drop(): void {
    this.generation += 1;
    this.giveBackWaiting();
    this.lastSize = null;
  }

  private giveBackWaiting(): void {
    if (this.pending) this.pending.frame.close();
    this.pending = null;
  }

  private drawDirect(frame: VideoFrame, done: (f: PaintedFrame) => void): void {
    try {
      const info = { width: frame.displayWidth, height: frame.displayHeight, timestamp: frame.timestamp };
      const size = this.fit(info.width, info.height);
      this.canvas.getContext('2d')?.drawImage(frame, 0, 0, size.width, size.height);
      this.lastPath = 'draw';
      done(info);
    } finally {
      frame.close();
    }
  }

  private copy(frame: VideoFrame, done: (f: PaintedFrame) => void): void {
    const generation = this.generation;
    const info = { width: frame.displayWidth, height: frame.displayHeight, timestamp: frame.timestamp };
    const format = frame.format as PlanarFormat;
    const width = frame.visibleRect?.width ?? frame.codedWidth;
    const height = frame.visibleRect?.height ?? frame.codedHeight;
    const colour = frame.colorSpace;
    let bytes: number;
    try {
      bytes = frame.allocationSize();
    } catch {
      this.copyBroken = true;
      this.drawDirect(frame, done);
      return;
    }
    if (!this.buffer || this.buffer.length < bytes) this.buffer = new Uint8Array(bytes);
    const buffer = this.buffer;
    this.busy = true;
    const copying = frame.copyTo(buffer).then(
      (layout) => {
        frame.close();
        if (generation !== this.generation) return;
        this.put(buffer, layout, format, width, height, info, yuvTables(colour?.matrix, colour?.fullRange === true));
        done(info);
      },
      () => {
        // This web view hands out no planes after all: draw this frame and every later one directly.
        this.copyBroken = true;
        if (generation === this.generation) this.drawDirect(frame, done);
        else frame.close();
      },
    ).finally(() => {
      this.busy = false;
      if (this.copying === copying) this.copying = null;
      const next = this.pending;
      this.pending = null;
      if (next) this.paint(next.frame, next.done);
    });
    this.copying = copying;
  }

  private put(
    buffer: Uint8Array,
    layout: PlaneSpan[],
    format: PlanarFormat,
    width: number,
    height: number,
    info: PaintedFrame,
    tables: YuvTables,
  ): void {
    const size = this.fit(info.width, info.height);
    const ctx = this.canvas.getContext('2d');
    if (!ctx) return;
    if (!this.image || this.image.width !== size.width || this.image.height !== size.height) {
      this.image = ctx.createImageData(size.width, size.height);
      this.image.data.fill(255);
    }
    yuvToRgba(buffer, layout, format, width, height, this.image.data, size.width, size.height, tables);
    ctx.putImageData(this.image, 0, 0);
    this.lastPath = 'copy';
  }

  // The canvas follows its element (see canvasSize); resizing clears it, so only on a change.
  private fit(frameWidth: number, frameHeight: number): { width: number; height: number } {
    const el = this.canvas;
    const cssWidth = el.clientWidth || el.getBoundingClientRect().width;
    const size = canvasSize(cssWidth, this.devicePixelRatio(), frameWidth, frameHeight);
    if (!this.lastSize || this.lastSize.width !== size.width || this.lastSize.height !== size.height) {
      el.width = size.width;
      el.height = size.height;
      this.lastSize = size;
    }
    return size;
  }
}
