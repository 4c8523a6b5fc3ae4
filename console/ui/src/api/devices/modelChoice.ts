// What the model-change dialogs show and confirm: the V3 tab's version notices and its gate, and the V2
// dialog's choice with its refusals.
import type { OnlineModel } from './createPlan';
import { versionOf } from './mirrors';

export interface VersionState {
  loading: boolean;
  error: string | null; // the image list could not be read
  version: number; // 0: not known
  mixed: boolean;
  unknown: number; // targets without a known version
}

// The first notice that applies to the model tab.
export function versionNotice(v: VersionState, models: OnlineModel[]): string | null {
  if (v.mixed) return '所选云机镜像安卓版本不一致，无法选择同一机型，请分开改机';
  if (v.loading) return '正在识别云机镜像的安卓版本…';
  if (v.error) return `镜像版本识别失败（${v.error}），机型暂不按安卓版本约束`;
  if (v.version && models.length && !models.some((m) => versionOf(m.android_version) === v.version))
    return `机型库里没有安卓 ${v.version} 的机型，无法改机（先在该宿主机补上这一版机型）`;
  if (v.version && v.unknown) return `已按安卓 ${v.version} 约束机型，${v.unknown} 台未能识别版本`;
  if (v.version) return `镜像为安卓 ${v.version}，仅该版本的机型可选，其它版本已置灰`;
  return '未能识别云机镜像的安卓版本，机型不按版本约束（全部可选）';
}

export const noModelOfVersion = (v: VersionState, models: OnlineModel[]): boolean =>
  !!v.version && models.length > 0 && !models.some((m) => versionOf(m.android_version) === v.version);

export const changeNote = (reset: boolean): string =>
  reset ? '改机会替换当前机型，成功后自动重置云机并恢复出厂设置' : '改机会替换当前机型，成功后云机会自动重启';

// The model tab's refusal at confirm time (the form's own checks come after the mixed case).
export function modelRefusal(v: VersionState, model: OnlineModel | undefined): string | null {
  if (v.mixed) return '所选云机镜像安卓版本不一致，请分开改机';
  if (model && v.version && versionOf(model.android_version) !== v.version) return `机型与镜像的安卓版本不一致（镜像为安卓 ${v.version}）`;
  return null;
}

// --- V2 -------------------------------------------------------------------------------------------------

export const V2_LANGUAGES: readonly { label: string; code: string }[] = [
  { label: '中文', code: 'zh' },
  { label: '英语', code: 'en' },
  { label: '法语', code: 'fr' },
  { label: '泰语', code: 'th' },
  { label: '越南语', code: 'vi' },
  { label: '日语', code: 'ja' },
  { label: '韩语', code: 'ko' },
  { label: '老挝语', code: 'lo' },
  { label: '印尼语', code: 'in' },
];

export const V2_FIELDS: readonly { key: string; label: string; placeholder: string }[] = [
  { key: 'androidId', label: 'Android ID', placeholder: '16 位十六进制' },
  { key: 'imei', label: 'IMEI', placeholder: '15 位数字' },
  { key: 'imsi', label: 'IMSI', placeholder: '如 460011234567890' },
  { key: 'iccid', label: 'ICCID', placeholder: '如 89860112345678901234' },
  { key: 'seriesNum', label: '序列号', placeholder: '' },
  { key: 'btaddr', label: '蓝牙 MAC', placeholder: '00:11:22:33:44:55' },
  { key: 'btname', label: '蓝牙名称', placeholder: '' },
  { key: 'wifiMac', label: 'WiFi MAC', placeholder: '66:77:88:99:AA:BB' },
  { key: 'wifiName', label: 'WiFi 名称', placeholder: '' },
  { key: 'oaid', label: 'OAID', placeholder: '' },
];

export interface V2Form {
  mode: 'random' | 'custom';
  asyncMode: boolean;
  brand: string;
  modelId: number | null;
  language: string;
  randomAbroad: boolean;
  modifyMac: boolean;
  custom: Record<string, string>;
  lat: number | null;
  lng: number | null;
}

export interface V2Choice {
  mode: 'random' | 'custom';
  asyncMode: boolean;
  lat?: number;
  lng?: number;
  brand?: string;
  modelId?: number;
  language?: string;
  randomAbroad?: boolean;
  modifyMac?: boolean;
  custom?: Record<string, string>;
}

export const emptyV2Form = (): V2Form => ({
  mode: 'random',
  asyncMode: true,
  brand: '',
  modelId: null,
  language: '',
  randomAbroad: false,
  modifyMac: true,
  custom: Object.fromEntries(V2_FIELDS.map((f) => [f.key, ''])),
  lat: null,
  lng: null,
});

const given = (n: number | null | undefined): n is number => typeof n === 'number' && Number.isFinite(n);

export function v2Choice(f: V2Form): { choice: V2Choice } | { warning: string } {
  const custom = Object.fromEntries(
    Object.entries(f.custom)
      .map(([k, v]) => [k, String(v ?? '').trim()])
      .filter(([, v]) => v),
  );
  if (f.mode === 'custom' && !Object.keys(custom).length) return { warning: '自定义模式至少填写一项设备信息' };
  if (given(f.lat) !== given(f.lng)) return { warning: '经纬度需要同时填写（或都留空）' };
  const where = given(f.lat) && given(f.lng) ? { lat: f.lat, lng: f.lng } : {};
  if (f.mode === 'custom') return { choice: { mode: 'custom', asyncMode: f.asyncMode, ...where, custom } };
  return {
    choice: {
      mode: 'random',
      asyncMode: f.asyncMode,
      ...where,
      ...(f.brand ? { brand: f.brand } : {}),
      ...(given(f.modelId) ? { modelId: f.modelId } : {}),
      ...(f.language ? { language: f.language } : {}),
      randomAbroad: f.randomAbroad,
      modifyMac: f.modifyMac,
    },
  };
}
