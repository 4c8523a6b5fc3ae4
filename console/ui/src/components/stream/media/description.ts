// Decoder descriptions (avcC, hvcC) built from the kept parameter sets, and Annex-B access units turned into
// the length-prefixed form that goes with them: some web views decode only that form.
import type { H264Sps } from './h264Sps';
import type { H265Sps } from './h265Sps';
import { concatBytes, findNalUnits, type VideoCodec } from './nal';

const u16 = (n: number): number[] => [(n >> 8) & 0xff, n & 0xff];

// `units`: NAL units without start codes.
export function buildAvcC(sps: H264Sps, spsUnits: Uint8Array[], ppsUnits: Uint8Array[]): Uint8Array {
  const head = [1, sps.profileIdc, sps.constraint, sps.levelIdc, 0xff, 0xe0 | spsUnits.length];
  const parts: Uint8Array[] = [Uint8Array.from(head)];
  for (const u of spsUnits) parts.push(Uint8Array.from(u16(u.length)), u);
  parts.push(Uint8Array.of(ppsUnits.length));
  for (const u of ppsUnits) parts.push(Uint8Array.from(u16(u.length)), u);
  return concatBytes(parts);
}

// `arrays`: NAL type → units without start codes (VPS 32, SPS 33, PPS 34 in that order).
export function buildHvcC(sps: H265Sps, arrays: [number, Uint8Array[]][]): Uint8Array {
  const c = sps.compatibility >>> 0;
  const head = [
    1,
    (sps.profileSpace << 6) | (sps.tier << 5) | sps.profileIdc,
    (c >>> 24) & 0xff,
    (c >>> 16) & 0xff,
    (c >>> 8) & 0xff,
    c & 0xff,
    ...sps.constraint,
    sps.levelIdc,
    0xf0,
    0x00, // min_spatial_segmentation_idc 0
    0xfc, // parallelismType 0
    0xfc | sps.chromaFormatIdc,
    0xf8 | (sps.bitDepthLuma - 8),
    0xf8 | (sps.bitDepthChroma - 8),
    0,
    0, // avgFrameRate unknown
    (((sps.maxSubLayersMinus1 + 1) & 7) << 3) | (sps.temporalIdNesting << 2) | 3,
    arrays.length,
  ];
  const parts: Uint8Array[] = [Uint8Array.from(head)];
  for (const [type, units] of arrays) {
    parts.push(Uint8Array.from([0x80 | type, ...u16(units.length)]));
    for (const u of units) parts.push(Uint8Array.from(u16(u.length)), u);
  }
  return concatBytes(parts);
}

// Annex-B → 4-byte big-endian length before each unit.
export function annexBToLengthPrefixed(payload: Uint8Array, codec: VideoCodec): Uint8Array {
  const parts: Uint8Array[] = [];
  for (const u of findNalUnits(payload, codec)) {
    let end = u.end;
    while (end > u.header && payload[end - 1] === 0) end -= 1; // trailing zero bytes belong to no unit
    const n = end - u.header;
    if (n <= 0) continue;
    parts.push(Uint8Array.of((n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff), payload.subarray(u.header, end));
  }
  return concatBytes(parts);
}
