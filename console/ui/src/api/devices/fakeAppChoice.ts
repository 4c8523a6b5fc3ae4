// The built-in fake app list of V3 instances and what a write of the chosen apps sends.
import list from '../../assets/data/fakeAppList.json';
import type { FakeAppWriteSet } from './fakeApps';

export interface FakeAppChoice {
  pkg: string;
  label: string;
  versionName: string;
  versionCode: number;
  category: string;
  market: string;
}

export const FAKE_APP_LIST: readonly FakeAppChoice[] = list as FakeAppChoice[];

export const FAKE_APP_CATEGORIES: readonly { key: string; label: string }[] = [
  { key: 'social', label: '社交通讯' },
  { key: 'video', label: '短视频影音' },
  { key: 'shopping', label: '电商购物' },
  { key: 'finance', label: '金融支付' },
  { key: 'travel', label: '出行生活' },
  { key: 'tools', label: '工具办公' },
  { key: 'game', label: '游戏' },
  { key: 'system', label: '系统应用' },
];

// Codes shown in the market filter, in alphabetical order.
export const FAKE_APP_MARKETS: readonly string[] = [...new Set(FAKE_APP_LIST.map((a) => a.market))].sort();

// Quick picks: each selects exactly its packages.
export const FAKE_APP_PRESETS: readonly { label: string; pkgs: readonly string[] }[] = [
  {
    label: '出海常用 20 个',
    pkgs: [
      'com.zhiliaoapp.musically', 'com.zhiliaoapp.musically.go', 'com.facebook.katana', 'com.facebook.orca', 'com.instagram.android',
      'com.whatsapp', 'com.whatsapp.w4b', 'org.telegram.messenger', 'com.twitter.android', 'com.snapchat.android',
      'com.google.android.youtube', 'com.google.android.gm', 'com.google.android.apps.maps', 'com.android.chrome',
      'com.google.android.apps.photos', 'com.google.android.gms', 'com.android.vending', 'com.spotify.music',
      'com.amazon.mShop.android.shopping', 'com.einnovation.temu',
    ],
  },
  {
    label: '东南亚 14 个',
    pkgs: [
      'com.shopee.id', 'com.shopee.sg', 'com.shopee.my', 'com.shopee.th', 'com.shopee.ph', 'com.shopee.vn', 'com.lazada.android',
      'com.grabtaxi.passenger', 'com.gojek.app', 'com.tokopedia.tkpd', 'com.zing.zalo', 'com.linecorp.line', 'com.mobile.legends',
      'com.dts.freefireth',
    ],
  },
  {
    label: '国内主流 15 个',
    pkgs: [
      'com.tencent.mm', 'com.tencent.mobileqq', 'com.eg.android.AlipayGphone', 'com.taobao.taobao', 'com.jingdong.app.mall',
      'com.xunmeng.pinduoduo', 'com.ss.android.ugc.aweme', 'com.smile.gifmaker', 'com.xingin.xhs', 'com.sina.weibo',
      'com.sankuai.meituan', 'me.ele', 'com.sdu.didi.psnger', 'com.autonavi.minimap', 'com.tencent.tmgp.sgame',
    ],
  },
];

// A selected row's own version, as the user edited it.
export interface FakeAppVersion {
  versionName: string;
  versionCode: number;
}

// The chosen rows with their edited versions; a code that is not a whole number of at least 1 keeps the row's own.
export function withVersions(chosen: FakeAppChoice[], versions: ReadonlyMap<string, FakeAppVersion>): FakeAppChoice[] {
  return chosen.map((c) => {
    const v = versions.get(c.pkg);
    if (!v) return c;
    const code = Number.isInteger(v.versionCode) && v.versionCode >= 1 ? v.versionCode : c.versionCode;
    return { ...c, versionName: v.versionName.trim() || c.versionName, versionCode: code };
  });
}

export type FakeAppMode = 'append' | 'replace' | 'delete';

// delete: one hiding rule per package; otherwise system apps under systemapps, the rest under fakeapps, and a
// replace clears first.
export function fakeAppWriteSet(mode: FakeAppMode, chosen: FakeAppChoice[] | string[]): FakeAppWriteSet {
  if (mode === 'delete') return { fakeapps: chosen.map((c) => ({ pkg: typeof c === 'string' ? c : c.pkg, action: 'delete' })) };
  const apps = chosen.filter((c): c is FakeAppChoice => typeof c !== 'string');
  const entry = (a: FakeAppChoice) => ({ pkg: a.pkg, label: a.label, versionCode: Math.max(1, Math.floor(a.versionCode) || 1), versionName: a.versionName });
  const set: FakeAppWriteSet = {
    fakeapps: apps.filter((a) => a.category !== 'system').map(entry),
    systemapps: apps.filter((a) => a.category === 'system').map(entry),
  };
  if (mode === 'replace') set.clear = true;
  return set;
}
