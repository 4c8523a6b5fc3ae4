import { describe, expect, it, vi } from 'vitest';
import { FramePainter, yuvTables, yuvToRgba, type PlaneSpan } from '../framePainter';

// One flat-coloured I420 picture of w x h: the planes packed as copyTo lays them out.
function i420(w: number, h: number, y: number | ((x: number, r: number) => number), u: number, v: number) {
  const cw = Math.ceil(w / 2);
  const ch = Math.ceil(h / 2);
  const buf = new Uint8Array(w * h + 2 * cw * ch);
  for (let r = 0; r < h; r += 1) for (let x = 0; x < w; x += 1) buf[r * w + x] = typeof y === 'number' ? y : y(x, r);
  buf.fill(u, w * h, w * h + cw * ch);
  buf.fill(v, w * h + cw * ch);
  const planes: PlaneSpan[] = [
    { offset: 0, stride: w },
    { offset: w * h, stride: cw },
    { offset: w * h + cw * ch, stride: cw },
  ];
  return { buf, planes };
}

function convert(pic: ReturnType<typeof i420>, w: number, h: number, ow: number, oh: number, matrix = 'bt709', full = false) {
  const out = new Uint8ClampedArray(ow * oh * 4);
  yuvToRgba(pic.buf, pic.planes, 'I420', w, h, out, ow, oh, yuvTables(matrix, full));
  return out;
}

describe('YUV to RGB', () => {
  it.each([
    // [case, Y, U, V, matrix, full range, RGB within 2]
    ['limited white', 235, 128, 128, 'bt709', false, [255, 255, 255]],
    ['limited black', 16, 128, 128, 'bt709', false, [0, 0, 0]],
    ['full-range grey', 128, 128, 128, 'bt709', true, [128, 128, 128]],
    ['BT.709 red', 63, 102, 240, 'bt709', false, [255, 0, 0]],
    ['BT.601 red', 81, 90, 240, 'smpte170m', false, [255, 0, 0]],
    ['BT.601 when the frame names no matrix', 145, 54, 34, null, false, [0, 255, 0]],
  ])('%s', (_name, y, u, v, matrix, full, rgb) => {
    const out = convert(i420(4, 4, y as number, u as number, v as number), 4, 4, 2, 2, matrix as string, full as boolean);
    for (let c = 0; c < 3; c += 1) expect(Math.abs(out[c] - (rgb as number[])[c])).toBeLessThanOrEqual(2);
  });

  it('reads NV12 like the same picture in I420', () => {
    const w = 6;
    const h = 4;
    const pic = i420(w, h, (x, r) => 16 + x * 30 + r * 5, 90, 200);
    const nv = new Uint8Array(w * h + w * (h / 2));
    nv.set(pic.buf.subarray(0, w * h));
    for (let i = 0; i < (w / 2) * (h / 2); i += 1) {
      nv[w * h + 2 * i] = 90;
      nv[w * h + 2 * i + 1] = 200;
    }
    const a = convert(pic, w, h, w, h);
    const b = new Uint8ClampedArray(w * h * 4);
    yuvToRgba(nv, [{ offset: 0, stride: w }, { offset: w * h, stride: w }], 'NV12', w, h, b, w, h, yuvTables('bt709', false));
    expect(Array.from(b)).toEqual(Array.from(a));
  });

  it('averages the pixels a shrunk picture covers, and keeps every pixel at full size', () => {
    // Columns alternate black and white: halved, each output pixel is grey instead of one of the two.
    const stripes = i420(8, 8, (x) => (x % 2 ? 235 : 16), 128, 128);
    const half = convert(stripes, 8, 8, 4, 4);
    for (let i = 0; i < 16; i += 1) expect(Math.abs(half[i * 4] - 128)).toBeLessThanOrEqual(2);
    const full = convert(stripes, 8, 8, 8, 8);
    expect([full[0], full[4]]).toEqual([0, 255]);
  });
});

// A frame stand-in whose planes come out through copyTo when the test says so.
function fakeFrame(timestamp: number, opts: { format?: string | null; fail?: boolean } = {}) {
  const pic = i420(4, 4, 235, 128, 128);
  let release: () => void = () => {};
  const frame = {
    format: opts.format === undefined ? 'I420' : opts.format,
    codedWidth: 4,
    codedHeight: 4,
    visibleRect: { width: 4, height: 4 },
    displayWidth: 4,
    displayHeight: 4,
    timestamp,
    colorSpace: { matrix: 'bt709', fullRange: false },
    closed: false,
    close: vi.fn(() => {
      frame.closed = true;
    }),
    allocationSize: () => pic.buf.length,
    copyTo: vi.fn(
      (dest: Uint8Array) =>
        new Promise<PlaneSpan[]>((resolve, reject) => {
          release = () => {
            if (opts.fail) return reject(new Error('no planes'));
            dest.set(pic.buf);
            resolve(pic.planes);
          };
        }),
    ),
  };
  return { frame, copied: async () => { release(); await new Promise((r) => setTimeout(r, 0)); } };
}

function fakeCanvas() {
  const ctx = {
    drawImage: vi.fn(),
    putImageData: vi.fn(),
    createImageData: (w: number, h: number) => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4) }),
  };
  const canvas = { clientWidth: 0, width: 0, height: 0, getContext: () => ctx, getBoundingClientRect: () => ({ width: 0 }) };
  return { canvas: canvas as unknown as HTMLCanvasElement, ctx };
}

describe('frame painter', () => {
  it('copies the planes out, gives the frame back, then paints and reports it', async () => {
    const { canvas, ctx } = fakeCanvas();
    const p = new FramePainter(canvas, () => 1);
    const done = vi.fn();
    const a = fakeFrame(10);
    p.paint(a.frame as unknown as VideoFrame, done);
    expect(done).not.toHaveBeenCalled();
    await a.copied();
    expect(a.frame.closed).toBe(true);
    expect(done).toHaveBeenCalledWith({ width: 4, height: 4, timestamp: 10 });
    const put = ctx.putImageData.mock.calls[0][0] as ImageData;
    expect(Array.from(put.data.subarray(0, 4))).toEqual([255, 255, 255, 255]);
    expect([canvas.width, canvas.height, p.path]).toEqual([4, 4, 'copy']);
    expect(ctx.drawImage).not.toHaveBeenCalled();
  });

  it('keeps only the newest frame waiting while one is being copied', async () => {
    const { canvas } = fakeCanvas();
    const p = new FramePainter(canvas, () => 1);
    const done = vi.fn();
    const [a, b, c] = [fakeFrame(1), fakeFrame(2), fakeFrame(3)];
    for (const f of [a, b, c]) p.paint(f.frame as unknown as VideoFrame, done);
    expect([b.frame.closed, c.frame.closed, p.skipped]).toEqual([true, false, 1]);
    await a.copied();
    await c.copied();
    expect(done.mock.calls.map((call) => call[0].timestamp)).toEqual([1, 3]);
    expect(b.frame.copyTo).not.toHaveBeenCalled();
  });

  it('paints nothing and reports nothing of a copy still under way when dropped', async () => {
    const { canvas, ctx } = fakeCanvas();
    const p = new FramePainter(canvas, () => 1);
    const done = vi.fn();
    const [a, b] = [fakeFrame(1), fakeFrame(2)];
    p.paint(a.frame as unknown as VideoFrame, done);
    p.paint(b.frame as unknown as VideoFrame, done);
    p.drop();
    expect(b.frame.closed).toBe(true);
    await a.copied();
    expect([a.frame.closed, done.mock.calls.length, ctx.putImageData.mock.calls.length]).toEqual([true, 0, 0]);
  });

  it.each([
    ['a frame without readable planes', { format: null }, 0],
    ['a frame of another layout', { format: 'RGBA' }, 0],
    ['a copy the web view refuses', { fail: true }, 1],
  ])('draws %s with drawImage', async (_name, opts, copies) => {
    const { canvas, ctx } = fakeCanvas();
    const p = new FramePainter(canvas, () => 1);
    const done = vi.fn();
    const a = fakeFrame(5, opts);
    p.paint(a.frame as unknown as VideoFrame, done);
    await a.copied();
    expect(a.frame.copyTo).toHaveBeenCalledTimes(copies);
    expect([ctx.drawImage.mock.calls.length, done.mock.calls.length, a.frame.closed, p.path]).toEqual([1, 1, true, 'draw']);
    // After a refused copy the painter does not try again; after a frame it could not read, the next may copy.
    const b = fakeFrame(6);
    p.paint(b.frame as unknown as VideoFrame, done);
    expect(b.frame.copyTo).toHaveBeenCalledTimes(copies ? 0 : 1);
  });
});
