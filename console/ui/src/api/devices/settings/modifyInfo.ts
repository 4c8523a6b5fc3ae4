// The container settings dialog's own rules on top of the shared settings checks: the preset shown, the current
// values line, the restart switch and what the request and the button say.
import { RESOLUTION_PRESETS, settingsOf, sizeLabel } from '../instanceConfig';
import type { Instance } from '../instance';

export const CUSTOM_PRESET = '自定义';

export const presetOf = (f: { width: number; height: number }): string =>
  RESOLUTION_PRESETS.find((p) => p.width === f.width && p.height === f.height)?.label ?? CUSTOM_PRESET;

const currentText = (i: Instance): string => {
  const s = settingsOf(i);
  return sizeLabel(s.width, s.height, s.dpi) + (s.fps !== null ? ` · FPS ${s.fps}` : '');
};

// The listed values of the usable targets: one text when they agree.
export function currentValues(list: Instance[]): string {
  if (!list.length) return '—';
  const texts = new Set(list.map(currentText));
  return texts.size === 1 ? [...texts][0] : '各台不同';
}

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
