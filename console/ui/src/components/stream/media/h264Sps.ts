// H.264 sequence parameter set: the fields the decoder's codec string needs, the coded size, and the place
// of matrix_coefficients in the VUI (the colour rewrite changes it).
import { BitReader } from './bitReader';
import { addEmulationPrevention, concatBytes, findNalUnits, removeEmulationPrevention } from './nal';

export interface H264Sps {
  profileIdc: number;
  constraint: number;
  levelIdc: number;
  width: number;
  height: number;
  // Bit position of matrix_coefficients in the RBSP after the NAL header, when the VUI has a colour description.
  matrixBit?: number;
  matrixCoefficients?: number;
}

const HIGH_PROFILES = new Set([100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135]);

function skipScalingList(r: BitReader, size: number): void {
  let last = 8;
  let next = 8;
  for (let j = 0; j < size; j++) {
    if (next !== 0) next = (last + r.se() + 256) % 256;
    last = next === 0 ? last : next;
  }
}

// `rbsp`: the SPS without its NAL header byte and without emulation-prevention bytes. Throws on bad data.
export function parseH264SpsRbsp(rbsp: Uint8Array): H264Sps {
  const r = new BitReader(rbsp);
  const profileIdc = r.bits(8);
  const constraint = r.bits(8);
  const levelIdc = r.bits(8);
  r.ue(); // seq_parameter_set_id
  if (HIGH_PROFILES.has(profileIdc)) {
    const chromaFormat = r.ue();
    if (chromaFormat === 3) r.bit();
    r.ue();
    r.ue();
    r.bit(); // qpprime_y_zero_transform_bypass_flag
    if (r.bit()) {
      const lists = chromaFormat === 3 ? 12 : 8;
      for (let i = 0; i < lists; i++) if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
    }
  }
  r.ue(); // log2_max_frame_num_minus4
  const pocType = r.ue();
  if (pocType === 0) r.ue();
  else if (pocType === 1) {
    r.bit();
    r.se();
    r.se();
    const cycle = r.ue();
    for (let i = 0; i < cycle; i++) r.se();
  }
  r.ue(); // max_num_ref_frames
  r.bit(); // gaps_in_frame_num_value_allowed_flag
  const widthMbs = r.ue() + 1;
  const heightMapUnits = r.ue() + 1;
  const frameMbsOnly = r.bit();
  if (!frameMbsOnly) r.bit();
  r.bit(); // direct_8x8_inference_flag
  let left = 0;
  let right = 0;
  let top = 0;
  let bottom = 0;
  if (r.bit()) {
    left = r.ue();
    right = r.ue();
    top = r.ue();
    bottom = r.ue();
  }
  const sps: H264Sps = {
    profileIdc,
    constraint,
    levelIdc,
    width: 16 * widthMbs - 2 * (left + right),
    height: (2 - frameMbsOnly) * 16 * heightMapUnits - 2 * (2 - frameMbsOnly) * (top + bottom),
  };
  try {
    if (!r.bit()) return sps; // vui_parameters_present_flag
    if (r.bit() && r.bits(8) === 255) r.skip(32);
    if (r.bit()) r.bit();
    if (!r.bit()) return sps; // video_signal_type_present_flag
    r.skip(4);
    if (!r.bit()) return sps; // colour_description_present_flag
    r.skip(16);
    sps.matrixBit = r.pos;
    sps.matrixCoefficients = r.bits(8);
  } catch {
    // A VUI cut short leaves the size and codec fields usable.
  }
  return sps;
}

// `unit`: an SPS NAL unit without its start code (header byte first). Null when it cannot be parsed.
export function parseH264Sps(unit: Uint8Array): H264Sps | null {
  try {
    return parseH264SpsRbsp(removeEmulationPrevention(unit.subarray(1)));
  } catch {
    return null;
  }
}

const hex2 = (n: number): string => n.toString(16).toUpperCase().padStart(2, '0');

export const h264CodecString = (sps: H264Sps): string =>
  'avc1.' + hex2(sps.profileIdc) + hex2(sps.constraint) + hex2(sps.levelIdc);

// An SPS whose colour description says matrix_coefficients 0 (identity, i.e. RGB) is shown with false colours by
// the web view: it becomes 1 (BT.709). Null when the unit needs no change or cannot be read.
export function rewriteSpsUnit(unit: Uint8Array): Uint8Array | null {
  let rbsp: Uint8Array;
  let sps: H264Sps;
  try {
    rbsp = removeEmulationPrevention(unit.subarray(1));
    sps = parseH264SpsRbsp(rbsp);
  } catch {
    return null;
  }
  if (sps.matrixBit === undefined || sps.matrixCoefficients !== 0) return null;
  const last = sps.matrixBit + 7;
  const changed = rbsp.slice();
  changed[last >> 3] |= 0x80 >> (last & 7);
  return concatBytes([unit.subarray(0, 1), addEmulationPrevention(changed)]);
}

// Rewrites every SPS in an Annex-B payload; the same array when nothing changed.
export function rewriteColour(payload: Uint8Array): Uint8Array {
  const units = findNalUnits(payload, 'h264');
  let touched = false;
  const parts: Uint8Array[] = [];
  let at = 0;
  for (const u of units) {
    if (u.type !== 7) continue;
    const fixed = rewriteSpsUnit(payload.subarray(u.header, u.end));
    if (!fixed) continue;
    touched = true;
    parts.push(payload.subarray(at, u.header), fixed);
    at = u.end;
  }
  if (!touched) return payload;
  parts.push(payload.subarray(at));
  return concatBytes(parts);
}
