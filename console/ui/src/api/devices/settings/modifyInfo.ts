// The container settings form: values read from the box's listing, which fields the user touched, the checks,
// and what a write sends and says.
export interface ContainerSettings {
  doboxWidth?: unknown;
  doboxHeight?: unknown;
  doboxDpi?: unknown;
  doboxFps?: unknown;
  dns?: unknown;
  mgenable?: unknown;
  gmsenable?: unknown;
}

export interface ModifyForm {
  width: number;
  height: number;
  dpi: number;
  fps: number | null;
  dns: string;
  magisk: boolean;
  gms: boolean;
}

export type Touched = 'resolution' | 'fps' | 'dns' | 'magisk' | 'gms';

export const RESOLUTION_PRESETS = [
  { label: '720P', width: 720, height: 1280 },
  { label: '1080P', width: 1080, height: 1920 },
];
export const CUSTOM_PRESET = '自定义';
export const INPUT_BOUNDS = { width: [1, 4096], height: [1, 4096], dpi: [1, 1000], fps: [1, 240] } as const;

const whole = (v: unknown): number | null => {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isInteger(n) ? n : null;
};

export function formFrom(s: ContainerSettings): ModifyForm {
  const w = whole(s.doboxWidth);
  const h = whole(s.doboxHeight);
  const dpi = whole(s.doboxDpi);
  const fps = whole(s.doboxFps);
  return {
    width: w !== null && w > 0 ? w : 720,
    height: h !== null && h > 0 ? h : 1280,
    dpi: dpi !== null && dpi >= 120 ? dpi : 320,
    fps: fps !== null && fps > 0 ? fps : null,
    dns: typeof s.dns === 'string' ? s.dns : '',
    magisk: String(s.mgenable) === '1',
    gms: String(s.gmsenable) === '1',
  };
}

export const presetOf = (f: Pick<ModifyForm, 'width' | 'height'>): string =>
  RESOLUTION_PRESETS.find((p) => p.width === f.width && p.height === f.height)?.label ?? CUSTOM_PRESET;

export const currentText = (s: ContainerSettings): string => {
  const f = formFrom(s);
  return `${f.width} × ${f.height} · DPI ${f.dpi}` + (f.fps !== null ? ` · FPS ${f.fps}` : '');
};

// The listed values of the usable targets: one text when they agree.
export function currentValues(list: ContainerSettings[]): string {
  if (!list.length) return '—';
  const texts = new Set(list.map(currentText));
  return texts.size === 1 ? [...texts][0] : '各台不同';
}

const IPV4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;
export function dnsHint(dns: string): string {
  const t = dns.trim();
  if (!t) return '';
  const m = IPV4.exec(t);
  return m && m.slice(1).every((x) => Number(x) <= 255) ? '' : '不是常见 IPv4 格式，仍会原样下发';
}

// The first check message over the touched fields, or ''.
export function checkMessage(f: ModifyForm, touched: ReadonlySet<Touched>): string {
  if (touched.has('resolution')) {
    const ok = (v: number, lo: number, hi: number) => Number.isInteger(v) && v >= lo && v <= hi;
    if (!ok(f.width, 240, 2160) || !ok(f.height, 240, 3840) || !ok(f.dpi, 120, 640)) return '分辨率超出允许范围（宽 240-2160，高 240-3840，DPI 120-640）';
  }
  if (touched.has('fps') && f.fps !== null && !(Number.isInteger(f.fps) && f.fps >= 1 && f.fps <= 240)) return 'FPS 需要是 1-240 之间的整数';
  if (touched.has('dns') && /\s/.test(f.dns.trim())) return 'DNS 不能包含空白字符';
  return '';
}

export type ModifyFields = Partial<Record<'doboxWidth' | 'doboxHeight' | 'doboxDpi' | 'doboxFps' | 'dns' | 'mgenable' | 'gmsenable', string>>;

// Only touched fields are sent.
export function fieldsToSend(f: ModifyForm, touched: ReadonlySet<Touched>): ModifyFields {
  const out: ModifyFields = {};
  if (touched.has('resolution')) Object.assign(out, { doboxWidth: String(f.width), doboxHeight: String(f.height), doboxDpi: String(f.dpi) });
  if (touched.has('fps') && f.fps !== null) out.doboxFps = String(f.fps);
  if (touched.has('dns') && f.dns.trim()) out.dns = f.dns.trim();
  if (touched.has('magisk')) out.mgenable = f.magisk ? '1' : '0';
  if (touched.has('gms')) out.gmsenable = f.gms ? '1' : '0';
  return out;
}

export const previewRows = (fields: ModifyFields): [string, string][] =>
  Object.entries(fields).map(([k, v]) => [k, k === 'mgenable' || k === 'gmsenable' ? (v === '1' ? '开' : '关') : String(v)]);

export interface RestartState {
  allRunning: boolean;
  // The user's own setting, null until they touch the switch.
  chosen: boolean | null;
  targets: number;
  hasFields: boolean;
}
export const restartOn = (s: RestartState): boolean => s.allRunning && (s.chosen ?? (s.targets === 1 && s.hasFields));
export const restartText = (s: RestartState): string =>
  !s.allRunning ? '有云机未运行，写入后下次开机生效' : restartOn(s) ? '写入后立即重启云机使其生效（约 1 分钟）' : '仅写入，下次开机生效';

export function requestNote(hasFields: boolean, restart: boolean): string {
  if (!hasFields && restart) return '（仅重启云机，不写入任何配置）';
  return restart ? '（restart: true）' : '（不重启，下次开机生效）';
}

export function submitLabel(hasFields: boolean, restart: boolean, targets: number): string {
  const base = !hasFields && restart ? '仅重启' : restart ? '写入并重启' : '写入';
  return targets > 1 ? `${base}（${targets} 台）` : base;
}

export const MODIFY_TIP =
  '以上配置在云机开机时读取：不重启则下次开机生效。勾选重启会立刻重启云机（约 1 分钟），并中断该云机上正在运行的任务与投屏。没动过的字段不会被写入。';
