// Instance settings that creation, modification and the info dialog share: presets, bounds and checks.
import type { Instance } from './instance';

export const RESOLUTION_PRESETS = [
  { label: '720P', width: 720, height: 1280 },
  { label: '1080P', width: 1080, height: 1920 },
];
export const BOUNDS = { width: [240, 2160], height: [240, 3840], dpi: [120, 640] } as const;
export const INPUT_BOUNDS = { size: [1, 4096], dpi: [1, 1000], fps: [1, 240] } as const;
export const DEFAULT_DPI = 320;
export const DNS_PRESETS = [
  { value: '223.5.5.5', label: '223.5.5.5 (阿里云)' },
  { value: '114.114.114.114', label: '114.114.114.114 (114DNS)' },
  { value: '119.29.29.29', label: '119.29.29.29 (腾讯云)' },
  { value: '8.8.8.8', label: '8.8.8.8 (Google)' },
];

export type ConfigGroup = 'resolution' | 'fps' | 'dns' | 'magisk' | 'gms';

export interface InstanceSettings {
  width: number;
  height: number;
  dpi: number;
  fps: number | null;
  dns: string;
  magisk: boolean;
  gms: boolean;
}

export const dnsLabel = (value: string): string => DNS_PRESETS.find((p) => p.value === value)?.label ?? value;

export function normalizeDpi(v: unknown): number {
  const n = Number(v);
  return Number.isInteger(n) && n >= 120 ? n : DEFAULT_DPI;
}

export function sizeLabel(width: unknown, height: unknown, dpi?: unknown): string {
  if (!width || !height) return '—';
  return `${width} × ${height}` + (dpi ? ` · DPI ${dpi}` : '');
}

const num = (v: unknown): number | null => {
  const n = Number(v);
  return v !== undefined && v !== null && v !== '' && Number.isFinite(n) ? n : null;
};

export function settingsOf(inst: Instance): InstanceSettings {
  const fps = num(inst.doboxFps);
  return {
    width: num(inst.doboxWidth) ?? 720,
    height: num(inst.doboxHeight) ?? 1280,
    dpi: normalizeDpi(inst.doboxDpi),
    fps: fps !== null && Number.isInteger(fps) && fps > 0 ? fps : null,
    dns: inst.dns ? String(inst.dns) : '',
    magisk: inst.mgenable === '1',
    gms: inst.gmsenable === '1',
  };
}

export function changedFields(s: InstanceSettings, groups: ConfigGroup[]): Record<string, string> {
  const out: Record<string, string> = {};
  if (groups.includes('resolution')) {
    out.doboxWidth = String(s.width);
    out.doboxHeight = String(s.height);
    out.doboxDpi = String(s.dpi);
  }
  if (groups.includes('fps') && s.fps !== null) out.doboxFps = String(s.fps);
  if (groups.includes('dns') && s.dns.trim()) out.dns = s.dns.trim();
  if (groups.includes('magisk')) out.mgenable = s.magisk ? '1' : '0';
  if (groups.includes('gms')) out.gmsenable = s.gms ? '1' : '0';
  return out;
}

const IPV4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;
export const isIpv4 = (text: string): boolean => {
  const m = IPV4.exec(text);
  return !!m && m.slice(1).every((p) => Number(p) <= 255);
};

// Errors block the change; notes are shown and the value is still sent.
export function checkSettings(s: InstanceSettings, groups: ConfigGroup[]): { errors: string[]; notes: string[] } {
  const errors: string[] = [];
  const notes: string[] = [];
  const within = (v: number, [lo, hi]: readonly [number, number]) => v >= lo && v <= hi;
  if (groups.includes('resolution') && !(within(s.width, BOUNDS.width) && within(s.height, BOUNDS.height) && within(s.dpi, BOUNDS.dpi))) {
    errors.push('分辨率超出允许范围（宽 240-2160，高 240-3840，DPI 120-640）');
  }
  if (groups.includes('fps') && s.fps !== null && !(Number.isInteger(s.fps) && s.fps >= 1 && s.fps <= 240)) {
    errors.push('FPS 需要是 1-240 之间的整数');
  }
  if (groups.includes('dns')) {
    if (/\s/.test(s.dns.trim()) ) errors.push('DNS 不能包含空白字符');
    else if (s.dns.trim() && !isIpv4(s.dns.trim())) notes.push('不是常见 IPv4 格式，仍会原样下发');
  }
  return { errors, notes };
}

const REVIEW_ORDER = ['doboxWidth', 'doboxHeight', 'doboxDpi', 'doboxFps', 'dns', 'mgenable', 'gmsenable'];

export function reviewRows(fields: Record<string, string>): { key: string; value: string; hint?: string }[] {
  return REVIEW_ORDER.filter((k) => k in fields).map((key) => {
    const value = fields[key];
    return key === 'mgenable' || key === 'gmsenable' ? { key, value, hint: value === '1' ? '开' : '关' } : { key, value };
  });
}
