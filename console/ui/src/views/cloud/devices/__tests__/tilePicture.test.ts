import { afterEach, describe, expect, it, vi } from 'vitest';
import { fitPicture, pictureBox } from '../wall/tilePicture';

afterEach(() => vi.unstubAllGlobals());

const shot = new Blob([new Uint8Array([0xff, 0xd8, 0xff])], { type: 'image/jpeg' });

// An engine that scales: records what it was asked for and answers with a small JPEG (or fails where told).
function scalingEngine(fail: 'decode' | 'encode' | 'context' | null = null) {
  const asked: { resizeWidth?: number; resizeQuality?: string }[] = [];
  const closed: number[] = [];
  const encoded: { type?: string; quality?: number; width: number; height: number }[] = [];
  const small = new Blob([new Uint8Array(4)], { type: 'image/jpeg' });
  vi.stubGlobal('createImageBitmap', async (_blob: Blob, o: { resizeWidth: number; resizeQuality: string }) => {
    asked.push(o);
    if (fail === 'decode') throw new Error('undecodable');
    const bitmap = { width: o.resizeWidth, height: Math.round((o.resizeWidth * 16) / 9), close: () => closed.push(asked.length) };
    return bitmap;
  });
  vi.stubGlobal(
    'OffscreenCanvas',
    class {
      constructor(
        public width: number,
        public height: number,
      ) {}
      getContext() {
        return fail === 'context' ? null : { drawImage: () => {} };
      }
      async convertToBlob(o: { type?: string; quality?: number }) {
        if (fail === 'encode') throw new Error('no encoder');
        encoded.push({ ...o, width: this.width, height: this.height });
        return small;
      }
    },
  );
  return { asked, closed, encoded, small };
}

describe('tile pictures scaled to the tile', () => {
  it('scales a picture to the width of the tile as a JPEG and lets the scaled bitmap go', async () => {
    const e = scalingEngine();
    expect(await fitPicture(shot, { width: 240, height: 427 })).toBe(e.small);
    expect(e.asked).toEqual([{ resizeWidth: 240, resizeQuality: 'medium' }]);
    expect(e.encoded).toEqual([{ type: 'image/jpeg', quality: 0.9, width: 240, height: 427 }]);
    expect(e.closed).toEqual([1]);
  });

  // [case, box, what fails, scaled bitmaps let go]
  it.each([
    ['no box yet (the tile is not laid out)', null, null, 0],
    ['a picture that does not decode', { width: 240, height: 427 }, 'decode', 0],
    ['an engine without an encoder', { width: 240, height: 427 }, 'encode', 1],
    ['a canvas without a context', { width: 240, height: 427 }, 'context', 1],
  ] as const)('shows the picture as it came for %s', async (_name, box, fail, closes) => {
    const e = scalingEngine(fail);
    expect(await fitPicture(shot, box)).toBe(shot);
    expect(e.closed.length).toBe(closes);
  });

  it('shows the picture as it came in an engine that cannot scale', async () => {
    vi.stubGlobal('createImageBitmap', undefined);
    expect(await fitPicture(shot, { width: 240, height: 427 })).toBe(shot);
  });

  it('measures the tile in device pixels; an empty tile has no box', () => {
    vi.stubGlobal('devicePixelRatio', 1.5);
    const el = (clientWidth: number, clientHeight: number) => ({ clientWidth, clientHeight }) as Element;
    expect(pictureBox(el(231, 410))).toEqual({ width: 347, height: 615 });
    expect(pictureBox(el(0, 410))).toBeNull();
    expect(pictureBox(null)).toBeNull();
  });
});
