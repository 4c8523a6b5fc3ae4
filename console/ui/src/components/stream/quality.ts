// Quality presets: the viewer's stream parameters; the last chosen key is kept in local storage.
import type { StreamParams } from './StreamSocket';

export interface QualityPreset extends StreamParams {
  key: 'ultra' | 'hd' | 'smooth' | 'eco';
  label: string;
}

export const QUALITY_PRESETS: QualityPreset[] = [
  { key: 'ultra', label: '超清', bitRate: 20_000_000, maxSize: 1920, maxFps: 60 },
  { key: 'hd', label: '高清', bitRate: 10_000_000, maxSize: 1280, maxFps: 60 },
  { key: 'smooth', label: '流畅', bitRate: 4_000_000, maxSize: 720, maxFps: 30 },
  { key: 'eco', label: '省流', bitRate: 2_000_000, maxSize: 480, maxFps: 30 },
];

export const QUALITY_STORAGE_KEY = 'lastStreamQuality';

export const presetTitle = (p: QualityPreset): string => `${p.label} · ${p.maxFps}帧`;

export function storedPreset(): QualityPreset {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(QUALITY_STORAGE_KEY);
  } catch {
    stored = null;
  }
  return QUALITY_PRESETS.find((p) => p.key === stored) ?? QUALITY_PRESETS[1];
}

export const presetParams = (p: QualityPreset): StreamParams => ({ maxSize: p.maxSize, maxFps: p.maxFps, bitRate: p.bitRate });
