import { describe, expect, it } from 'vitest';
import { h264CodecString, parseH264Sps, rewriteColour, rewriteSpsUnit } from '../h264Sps';
import { h265CodecString, parseH265Sps } from '../h265Sps';
import { addEmulationPrevention, findNalUnits, removeEmulationPrevention } from '../nal';
import { opusConfig } from '../opusHead';
import { canvasSize } from '../canvasSize';
import { annexBToLengthPrefixed, buildAvcC } from '../description';
import { annexB, hex, IDR, PPS_BASE, PPS_RGB, SPS_265, SPS_BASE, SPS_RGB, IDR_265, VPS_265, PPS_265 } from './fixtures';

// True when no 00 00 is followed by 00, 01 or 02 (03 there is the escape itself).
const escaped = (u: Uint8Array) => u.every((b, i) => i < 2 || !(u[i - 2] === 0 && u[i - 1] === 0 && b <= 2));

describe('NAL units', () => {
  it.each([
    ['h264', annexB(SPS_BASE, PPS_BASE, IDR), [7, 8, 5]],
    ['h265', annexB(VPS_265, SPS_265, PPS_265, IDR_265), [32, 33, 34, 19]],
  ] as const)('finds %s units after 4- and 3-byte start codes', (codec, data, types) => {
    expect(findNalUnits(data, codec).map((u) => u.type)).toEqual(types);
  });

  it.each([
    ['00 00 03 01', '000001'],
    ['00 00 03 00 00 03', '00000000'],
    ['00 03 00 00 03 03', '0003000003'],
    ['ab 00 00 03 04', 'ab000004'],
  ])('removes emulation prevention in %s', (input, want) => {
    expect(Buffer.from(removeEmulationPrevention(hex(input.replace(/ /g, '')))).toString('hex')).toBe(want);
  });

  it('puts emulation prevention back so that removing it is the identity', () => {
    const rbsp = hex('0000000100000200000300000400');
    const escapedForm = addEmulationPrevention(rbsp);
    expect(Buffer.from(escapedForm).toString('hex')).toBe('00000300010000030200000303000004' + '00');
    expect(removeEmulationPrevention(escapedForm)).toEqual(rbsp);
  });
});

describe('H.264 SPS', () => {
  it.each([
    ['x264 high with RGB colour', SPS_RGB, 'avc1.64000A', 64, 48, 0],
    ['x264 baseline without VUI colour', SPS_BASE, 'avc1.42C00D', 320, 240, undefined],
  ])('reads %s', (_name, sps, codec, w, h, matrix) => {
    const parsed = parseH264Sps(sps)!;
    expect(h264CodecString(parsed)).toBe(codec);
    expect([parsed.width, parsed.height]).toEqual([w, h]);
    expect(parsed.matrixCoefficients).toBe(matrix);
  });

  it.each([
    ['a cut SPS', SPS_RGB.subarray(0, 5)],
    ['too many leading zeros', hex('6764000a00000000000001')],
  ])('yields nothing for %s', (_name, sps) => {
    expect(parseH264Sps(sps)).toBeNull();
  });

  it('rewrites matrix_coefficients 0 to 1 and keeps the header and the escaping', () => {
    const fixed = rewriteSpsUnit(SPS_RGB)!;
    expect(fixed[0]).toBe(SPS_RGB[0]);
    expect(parseH264Sps(fixed)!.matrixCoefficients).toBe(1);
    expect(escaped(fixed.subarray(1))).toBe(true);
    expect(addEmulationPrevention(removeEmulationPrevention(fixed.subarray(1)))).toEqual(fixed.subarray(1));
    expect(fixed.length).toBe(SPS_RGB.length);
    expect(removeEmulationPrevention(fixed).length).toBe(removeEmulationPrevention(SPS_RGB).length);
    const payload = annexB(SPS_RGB, PPS_RGB);
    const out = rewriteColour(payload);
    expect(Array.from(out.subarray(0, 4))).toEqual([0, 0, 0, 1]);
    const units = findNalUnits(out, 'h264');
    expect(units.map((u) => u.type)).toEqual([7, 8]);
    expect(Array.from(out.subarray(units[1].header, units[1].end))).toEqual(Array.from(PPS_RGB));
  });

  it('passes a payload without such an SPS on unchanged', () => {
    const payload = annexB(SPS_BASE, PPS_BASE);
    expect(rewriteColour(payload)).toBe(payload);
  });
});

describe('H.265 SPS', () => {
  it('names the stream by profile, compatibility, tier, level and constraints', () => {
    const sps = parseH265Sps(SPS_265)!;
    expect(h265CodecString(sps, 'hev1')).toBe('hev1.1.6.L30.90');
    expect(h265CodecString(sps, 'hvc1')).toBe('hvc1.1.6.L30.90');
    expect([sps.width, sps.height, sps.chromaFormatIdc, sps.bitDepthLuma]).toEqual([64, 48, 1, 8]);
  });

  it.each([
    [{ profileSpace: 1, tier: 1, profileIdc: 2, compatibility: 0x20000000, levelIdc: 153, c: [0xb0, 0, 0, 0, 0, 0] }, 'hev1.A2.4.H153.B0'],
    [{ profileSpace: 0, tier: 0, profileIdc: 4, compatibility: 0x08000000, levelIdc: 93, c: [0x98, 0x08, 0, 0, 0, 0] }, 'hev1.4.10.L93.98.8'],
  ])('writes %o as %s', (f, want) => {
    const sps = { ...parseH265Sps(SPS_265)!, ...f, constraint: Uint8Array.from(f.c) };
    expect(h265CodecString(sps, 'hev1')).toBe(want);
  });
});

describe('length-prefixed chunks', () => {
  it('turns Annex-B into 4-byte lengths and builds an avcC from the parameter sets', () => {
    const out = annexBToLengthPrefixed(annexB(SPS_BASE, PPS_BASE, IDR), 'h264');
    expect(Array.from(out.subarray(0, 4))).toEqual([0, 0, 0, SPS_BASE.length]);
    expect(out.length).toBe(12 + SPS_BASE.length + PPS_BASE.length + IDR.length);
    const avcc = buildAvcC(parseH264Sps(SPS_BASE)!, [SPS_BASE], [PPS_BASE]);
    expect(Array.from(avcc.subarray(0, 8))).toEqual([1, 0x42, 0xc0, 0x0d, 0xff, 0xe1, 0, SPS_BASE.length]);
  });
});

describe('Opus header', () => {
  const head = (channels: number, rate: number, length = 19) => {
    const h = new Uint8Array(length);
    h.set(new TextEncoder().encode('OpusHead'));
    h[8] = 1;
    h[9] = channels;
    new DataView(h.buffer).setUint32(12, rate, true);
    return h;
  };
  it.each([
    ['mono at 24 kHz', head(1, 24000), 1, 24000],
    ['eight channels', head(8, 48000), 8, 48000],
    ['channel byte 0', head(0, 48000), 2, 48000],
    ['channel byte 9', head(9, 16000), 2, 16000],
    ['rate 0', head(1, 0), 1, 48000],
    ['shorter than 19 bytes', head(1, 24000).subarray(0, 18), 2, 48000],
    ['no header', null, 2, 48000],
  ])('%s', (_name, h, channels, rate) => {
    expect(opusConfig(h)).toEqual({ numberOfChannels: channels, sampleRate: rate });
  });
});

describe('canvas size', () => {
  it.each([
    [360, 1, 720, 1280, 360, 640],
    [360, 3, 720, 1280, 720, 1280], // ratio capped at 2, then the frame's size
    [200, 2, 720, 1280, 400, 711],
    [1000, 1, 720, 1280, 720, 1280],
    [7, 1, 720, 1280, 720, 1280], // element too small: the frame's size
    [0, 1, 1280, 720, 1280, 720],
  ])('element %d at ratio %d for %dx%d gives %dx%d', (w, r, fw, fh, cw, ch) => {
    expect(canvasSize(w, r, fw, fh)).toEqual({ width: cw, height: ch });
  });
});
