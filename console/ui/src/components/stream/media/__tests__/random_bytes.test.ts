import { describe, expect, it } from 'vitest';
import { parseH264Sps, rewriteColour, rewriteSpsUnit } from '../h264Sps';
import { parseH265Sps } from '../h265Sps';
import { findNalUnits } from '../nal';
import { annexB, SPS_BASE, SPS_RGB } from './fixtures';

// Random bytes into the stream's SPS readers and the colour rewrite: they answer null or a value, never throw,
// and a rewrite only ever turns an identity matrix into BT.709. Seeded, so a failing case can be replayed.
function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function bytes(next: () => number, max: number): Uint8Array {
  const out = new Uint8Array(Math.floor(next() * max));
  // Mostly small values, so start codes and emulation-prevention bytes turn up often.
  for (let i = 0; i < out.length; i++) out[i] = next() < 0.3 ? Math.floor(next() * 4) : Math.floor(next() * 256);
  return out;
}

// A real SPS with some of its bytes after the header replaced.
function mutated(next: () => number, base: Uint8Array): Uint8Array {
  const out = base.slice();
  const flips = 1 + Math.floor(next() * 4);
  for (let k = 0; k < flips; k++) out[1 + Math.floor(next() * (out.length - 1))] = Math.floor(next() * 256);
  return out.subarray(0, 1 + Math.floor(next() * out.length));
}

const CASES = 4000;

describe('SPS readers on random bytes', () => {
  it('parse or answer null', () => {
    const next = random(1);
    for (let n = 0; n < CASES; n++) {
      const data = n % 2 ? bytes(next, 64) : mutated(next, n % 4 ? SPS_BASE : SPS_RGB);
      const h264 = parseH264Sps(Uint8Array.of(0x67, ...data.subarray(1)));
      if (h264) expect(Number.isInteger(h264.width) && Number.isInteger(h264.height)).toBe(true);
      const h265 = parseH265Sps(Uint8Array.of(0x42, 0x01, ...data));
      if (h265) expect(Number.isInteger(h265.width) && Number.isInteger(h265.height)).toBe(true);
    }
  });

  it('rewrite only the identity matrix, keeping the picture', () => {
    const next = random(2);
    for (let n = 0; n < CASES; n++) {
      const unit = n % 2 ? Uint8Array.of(0x67, ...bytes(next, 48)) : mutated(next, n % 4 ? SPS_RGB : SPS_BASE);
      const before = parseH264Sps(unit);
      const fixed = rewriteSpsUnit(unit);
      if (!fixed) continue;
      expect(before?.matrixCoefficients).toBe(0);
      const after = parseH264Sps(fixed);
      expect(after).toMatchObject({
        matrixCoefficients: 1,
        width: before!.width,
        height: before!.height,
        profileIdc: before!.profileIdc,
      });
    }
  });

  it('rewrite whole payloads without throwing, the same array when nothing changes', () => {
    const next = random(3);
    for (let n = 0; n < CASES; n++) {
      const payload = n % 3 ? bytes(next, 256) : annexB(mutated(next, SPS_RGB), bytes(next, 32));
      const out = rewriteColour(payload);
      expect(out).toBeInstanceOf(Uint8Array);
      const touched = findNalUnits(payload, 'h264').some(
        (u) => u.type === 7 && rewriteSpsUnit(payload.subarray(u.header, u.end)) !== null,
      );
      if (!touched) expect(out).toBe(payload);
    }
  });
});
