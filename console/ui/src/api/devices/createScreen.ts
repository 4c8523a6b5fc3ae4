// The create dialog's screen rule and version checks: the 真机 choice's preview and hints, model and image
// versions, the resolution choices and the custom bounds.
import { invoke, isDesktop } from '../desktop';
import { versionOf, type Mirror } from './mirrors';
import type { CreateForm, OnlineModel } from './createPlan';

export interface Screen {
  width: number;
  height: number;
  dpi: number;
}

export const BOUNDS = { width: [240, 2160], height: [240, 3840], dpi: [120, 640] } as const;

export const RESOLUTIONS = [
  { label: '720P', value: '720x1280', width: 720, height: 1280 },
  { label: '1080P', value: '1080x1920', width: 1080, height: 1920 },
  { label: '真机', value: 'real' },
  { label: '自定义', value: 'custom' },
] as const;

export const DNS_CHOICES = [
  { label: '223.5.5.5 (阿里云)', value: '223.5.5.5' },
  { label: '114.114.114.114 (114DNS)', value: '114.114.114.114' },
  { label: '119.29.29.29 (腾讯云)', value: '119.29.29.29' },
  { label: '8.8.8.8 (Google)', value: '8.8.8.8' },
];

export const screenText = (s: Screen) => `${s.width} × ${s.height} · DPI ${s.dpi}`;

// Why a model's screen cannot be created as it is, or '' when it fits.
export function screenBlock(s: Screen): string {
  const inside = (v: number, [lo, hi]: readonly [number, number]) => v >= lo && v <= hi;
  const sizeOk = inside(s.width, BOUNDS.width) && inside(s.height, BOUNDS.height);
  if (sizeOk && inside(s.dpi, BOUNDS.dpi)) return '';
  if (sizeOk) return `真机 DPI ${s.dpi} 超出可创建区间（120-640）`;
  return `真机 ${s.width} × ${s.height} 超出可创建区间（宽 240-2160，高 240-3840）`;
}

// The model package's screen as the console reads it from the box.
export async function readModelScreen(hostIp: string, hostPort: number, pkgName: string): Promise<Screen> {
  if (!isDesktop()) throw new Error('真机参数预览需要桌面端读取机型包');
  const r = await invoke<Record<string, unknown>>('model_display_get', { hostIp, hostPort, pkgName, refresh: false });
  return { width: Number(r?.width), height: Number(r?.height), dpi: Number(r?.dpi) };
}

export const modelVersion = (m: OnlineModel | undefined) => (m ? versionOf(m.android_version) : 0);

// Online models and local models exclude each other; neither may disagree with the image's version.
export function modelImageMismatch(model: OnlineModel | undefined, image: Mirror | undefined): string {
  const mv = modelVersion(model);
  const iv = image ? versionOf(image.os_ver) : 0;
  if (!model || !image || !mv || !iv || mv === iv) return '';
  return `在线机型是安卓 ${mv}，与镜像的安卓 ${iv} 不一致`;
}

// Shown by the model fields of the V3 tab while neither model is chosen.
export const modelMissing = (tab: 'v3' | 'v2', model: OnlineModel | undefined, localModel: string): string =>
  tab === 'v3' && !model && !localModel ? 'V3 云机必须选择在线机型或本地机型' : '';

// The first reason creation cannot go ahead, or '' when it can (the slot selection is told apart).
export function createBlock(o: {
  box: boolean;
  loadingImages: boolean;
  image: Mirror | undefined;
  tab: 'v3' | 'v2';
  form: CreateForm;
  model: OnlineModel | undefined;
  bridgeValid: boolean;
}): string {
  if (!o.box) return '请先选择盒子';
  if (!o.image) return o.loadingImages ? '正在加载镜像' : '请选择可用镜像';
  if (modelMissing(o.tab, o.model, o.form.localModel)) return '请选择在线机型或本地机型';
  if (o.form.bridgeMode && !o.bridgeValid) return '请填写有效的桥接 IP';
  if (o.tab === 'v3' && modelImageMismatch(o.model, o.image)) return '机型与镜像的安卓版本不一致';
  return '';
}

export const containerImageLabel = (m: Mirror) => {
  const v = versionOf(m.os_ver);
  const des = m.sys_ver_des && m.sys_ver_des !== m.sys_ver ? ` · ${m.sys_ver_des}` : '';
  return `${m.name}（安卓 ${v || '?'}）${des}`;
};

// Slot selection after the count changed: trimmed to its first slots, or filled in slot order.
export function fitSelection(selected: number[], count: number, slotCount: number): number[] {
  const sorted = [...selected].sort((a, b) => a - b);
  if (sorted.length >= count) return sorted.slice(0, count);
  for (let s = 1; s <= slotCount && sorted.length < count; s++) if (!sorted.includes(s)) sorted.push(s);
  return sorted.sort((a, b) => a - b);
}

// Stored preferences merged over the defaults; values of another type than the default's are ignored.
export const PREF_KEYS = [
  'dns', 'sandboxSize', 'resolution', 'width', 'height', 'dpi', 'onlineModelId', 'localModel', 'countryCode', 'bridgeMode',
  'magisk', 'gms', 'enforce', 'randomFile', 'compatMode', 'directScrcpy', 'fps', 'rpaPort', 'cpuLimit', 'ime',
] as const;

export function mergePrefs(form: CreateForm, stored: string | null): CreateForm {
  let prefs: Record<string, unknown> = {};
  try {
    const parsed = JSON.parse(stored ?? '{}');
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) prefs = parsed;
  } catch {
    return form;
  }
  const out = { ...form } as Record<string, unknown>;
  for (const k of PREF_KEYS) {
    const v = prefs[k];
    if (v === undefined || v === null) continue;
    const d = out[k];
    const loose = k === 'onlineModelId' || k === 'fps';
    if (loose ? typeof v === 'string' || typeof v === 'number' : typeof v === typeof d) out[k] = v;
  }
  return out as unknown as CreateForm;
}

export const prefsOf = (form: CreateForm) => JSON.stringify(Object.fromEntries(PREF_KEYS.map((k) => [k, form[k]])));
