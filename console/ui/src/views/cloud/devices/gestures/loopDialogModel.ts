// What the loop dialog's fields mean for a loop: the app to open, the options and the start request.
import { resolveAppPackage } from '../../../../api/devices/resolveAppPackage';
import type { LoopOptions, Strength } from '../../../../store/modules/gestures/roundPlan';
import type { LoopDevice } from '../../../../store/modules/gestures/loopView';

export interface DialogSettings {
  concurrency: number;
  intervalMin: number;
  intervalMax: number;
  strength: Strength;
  human: boolean;
  longPause: boolean;
  rounds: number;
  wakeScreen: boolean;
  openApp: boolean;
  appText: string;
}

export const defaultSettings = (): DialogSettings => ({
  concurrency: 4,
  intervalMin: 6,
  intervalMax: 12,
  strength: 'std',
  human: true,
  longPause: true,
  rounds: 30,
  wakeScreen: true,
  openApp: true,
  appText: '抖音',
});

const PACKAGE_SHAPE = /^[A-Za-z][A-Za-z0-9_]*(\.[A-Za-z0-9_]+)+$/;

// The package an app text names: a package name as is, else the known app's package, else none.
export function appPackageOf(text: string): string {
  const t = text.trim();
  if (!t) return '';
  if (PACKAGE_SHAPE.test(t)) return t;
  return resolveAppPackage(t) ?? '';
}

export function dialogOptions(s: DialogSettings): Partial<LoopOptions> {
  const min = Math.max(3, Math.round(s.intervalMin));
  return {
    intervalMs: [1000 * min, 1000 * Math.max(min, Math.round(s.intervalMax))],
    strength: s.strength,
    human: s.human,
    maxRounds: s.rounds,
    longPause: s.longPause,
    wakeScreen: s.wakeScreen,
    openApp: s.openApp ? appPackageOf(s.appText) : '',
  };
}

export interface Target {
  name: string;
  hostIp: string;
}

export function loopDevices(targets: Target[]): LoopDevice[] {
  return targets.map((t) => ({ hostIp: t.hostIp, machine: t.name, label: t.name }));
}

export const clampConcurrency = (n: number, selected: number): number => Math.max(1, Math.min(Math.round(n) || 1, Math.max(1, selected), 10));

export const PHASE_TAGS: Record<string, string> = {
  queued: '排队中',
  preparing: '预检中',
  running: '运行中',
  paused: '已暂停',
  failed: '已熔断',
  stopped: '已停止',
  interrupted: '已中断',
};
export const phaseTag = (phase: string): string => PHASE_TAGS[phase] ?? '待机';

export const trialText = (name: string, ms: number, x: number, y: number): string =>
  `试放完成（${name}）：实际 ${Math.round(ms)}ms · 落点 (${x},${y}) —— 看一眼设备画面是否如期`;
