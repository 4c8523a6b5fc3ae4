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
