import { concatBytes } from '../nal';

// Parameter sets captured from ffmpeg (libx264 / libx265, 64x48 testsrc), emulation-prevention bytes kept.
export const hex = (s: string): Uint8Array => Uint8Array.from(s.match(/../g)!.map((b) => parseInt(b, 16)));
export const SC4 = Uint8Array.of(0, 0, 0, 1);
export const SC3 = Uint8Array.of(0, 0, 1);
// Alternating 4- and 3-byte start codes.
export const annexB = (...units: Uint8Array[]): Uint8Array => concatBytes(units.flatMap((u, i) => [i % 2 ? SC3 : SC4, u]));

// High profile, level 1.0, VUI colour description with colour_primaries 1, transfer 1, matrix_coefficients 0 (GBR).
export const SPS_RGB = hex('6764000aacd9447b016a02020080000003008000001e078912cb');
export const PPS_RGB = hex('68ebe3cb22c0');
// Baseline, no VUI.
export const SPS_BASE = hex('6742c00dd90141fb0110000003001000000303c0f142a480');
export const PPS_BASE = hex('68cb83cb20');
export const IDR = hex('6588840021ffc0');
export const SLICE = hex('419a2000');

// Main profile, level 3.0 (x265).
export const VPS_265 = hex('40010c01ffff01600000030090000003000003001e95980900');
export const SPS_265 = hex('42010101600000030090000003000003001ea02083165959ae4caf016808000003000800000300f04000');
export const PPS_265 = hex('4401c173d089');
export const IDR_265 = hex('2601af1234');
export const TRAIL_265 = hex('0201d01234');
