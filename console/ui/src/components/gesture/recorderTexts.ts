// Texts of the recording panel that depend on the recorder's state.
import type { RecorderState } from '../../store/modules/gestures/gestureRecorder';

export const NON_TOUCH_TEXT = '滚轮与键盘不作为手势，请用手指划';
export const NOTHING_YET_TEXT = '还是没录到 —— 看看卡片上的画面是不是还没出来（灰屏/连接中），出来了再按住划一下';
export const TRUNCATED_TEXT = '这一下太长了，已按前 300 个点记录';
export const MULTI_TOUCH_TEXT = '⚠ 检测到第二根手指：回放只还原第一指（多指手势暂不支持）';
// Replay is always portrait, so strokes on a landscape picture would land elsewhere on every device.
export const LANDSCAPE_TEXT = '横屏画面上的划动没有录入：手势按竖屏记录，请把云机转回竖屏后再划';
const NOTHING_AFTER_MS = 8000;

export function recorderWarnings(s: RecorderState, armedForMs: number): string[] {
  const out: string[] = [];
  if (s.nonTouch) out.push(NON_TOUCH_TEXT);
  else if (armedForMs > NOTHING_AFTER_MS && !s.gestures.length && !s.live) out.push(NOTHING_YET_TEXT);
  if (s.landscape) out.push(LANDSCAPE_TEXT);
  if (s.truncated) out.push(TRUNCATED_TEXT);
  if (s.multiTouch) out.push(MULTI_TOUCH_TEXT);
  return out;
}

export const clockText = (ms: number): string => {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
};

export const sameNameText = (name: string): string => `手势库里已有「${name}」，保存会替换它原来的手势。继续保存？`;
export const SAME_NAME_TITLE = '同名手势';
export const savedText = (name: string, n: number): string => `已保存「${name}」（${n} 个手势）· 这台和其它云机都能用 · 建议先试放一次`;
