// H.265 sequence parameter set: the profile, tier and level fields that name the stream to a decoder
// ("hev1."/"hvc1." strings and the hvcC record), plus chroma format and bit depths.
import { BitReader } from './bitReader';
import { removeEmulationPrevention } from './nal';

export interface H265Sps {
  profileSpace: number;
  tier: number;
  profileIdc: number;
  compatibility: number; // 32 bits, as written
  constraint: Uint8Array; // 6 bytes
  levelIdc: number;
  maxSubLayersMinus1: number;
  temporalIdNesting: number;
  chromaFormatIdc: number;
  bitDepthLuma: number;
  bitDepthChroma: number;
  width: number;
  height: number;
}

// `unit`: an SPS NAL unit without its start code (two header bytes first). Null when it cannot be parsed.
export function parseH265Sps(unit: Uint8Array): H265Sps | null {
  try {
    const r = new BitReader(removeEmulationPrevention(unit.subarray(2)));
    r.bits(4); // sps_video_parameter_set_id
    const maxSubLayersMinus1 = r.bits(3);
    const temporalIdNesting = r.bit();
    const profileSpace = r.bits(2);
    const tier = r.bit();
    const profileIdc = r.bits(5);
    const compatibility = r.bits(32);
    const constraint = new Uint8Array(6);
    for (let i = 0; i < 6; i++) constraint[i] = r.bits(8);
    const levelIdc = r.bits(8);
    const profilePresent: number[] = [];
    const levelPresent: number[] = [];
    for (let i = 0; i < maxSubLayersMinus1; i++) {
      profilePresent.push(r.bit());
      levelPresent.push(r.bit());
    }
    if (maxSubLayersMinus1 > 0) for (let i = maxSubLayersMinus1; i < 8; i++) r.skip(2);
    for (let i = 0; i < maxSubLayersMinus1; i++) {
      if (profilePresent[i]) r.skip(88);
      if (levelPresent[i]) r.skip(8);
    }
    r.ue(); // sps_seq_parameter_set_id
    const chromaFormatIdc = r.ue();
    if (chromaFormatIdc === 3) r.bit();
    let width = r.ue();
    let height = r.ue();
    if (r.bit()) {
      const sub = chromaFormatIdc === 1 || chromaFormatIdc === 2 ? 2 : 1;
      const subH = chromaFormatIdc === 1 ? 2 : 1;
      const [left, right, top, bottom] = [r.ue(), r.ue(), r.ue(), r.ue()];
      width -= sub * (left + right);
      height -= subH * (top + bottom);
    }
    const bitDepthLuma = r.ue() + 8;
    const bitDepthChroma = r.ue() + 8;
    return {
      profileSpace,
      tier,
      profileIdc,
      compatibility,
      constraint,
      levelIdc,
      maxSubLayersMinus1,
      temporalIdNesting,
      chromaFormatIdc,
      bitDepthLuma,
      bitDepthChroma,
      width,
      height,
    };
  } catch {
    return null;
  }
}

// ISO/IEC 14496-15 codec string: prefix, profile space letter and profile, the compatibility flags in reverse bit
// order as hex, tier letter and level, then the constraint bytes with trailing zero bytes left out.
export function h265CodecString(sps: H265Sps, prefix: 'hev1' | 'hvc1'): string {
  const space = ['', 'A', 'B', 'C'][sps.profileSpace];
  let reversed = 0;
  for (let i = 0; i < 32; i++) if (sps.compatibility & (1 << i)) reversed |= 1 << (31 - i);
  const bytes = Array.from(sps.constraint);
  while (bytes.length > 0 && bytes[bytes.length - 1] === 0) bytes.pop();
  const parts = [
    prefix,
    space + sps.profileIdc,
    (reversed >>> 0).toString(16).toUpperCase(),
    (sps.tier ? 'H' : 'L') + sps.levelIdc,
    ...bytes.map((b) => b.toString(16).toUpperCase()),
  ];
  return parts.join('.');
}
