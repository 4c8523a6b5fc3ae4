// One tooltip for the whole lines table, shown over a remark that does not fit its cell. A tooltip per cell
// costs a component per visible row, made again on every filter keystroke that changes the rows shown.
import { shallowReactive } from 'vue';

export const REMARK_TIP_DELAY_MS = 300;

export interface RemarkTip {
  visible: boolean;
  target: HTMLElement | null;
  text: string;
}

export function useRemarkTip() {
  const tip = shallowReactive<RemarkTip>({ visible: false, target: null, text: '' });
  let timer: ReturnType<typeof setTimeout> | undefined;

  const hide = () => {
    clearTimeout(timer);
    timer = undefined;
    tip.visible = false;
  };

  // The pointer entered a remark's cell (target) or left it (null). Only clipped text gets the tooltip.
  const hover = (target: HTMLElement | null, text: string) => {
    hide();
    if (!target || !text || target.scrollWidth <= target.clientWidth) return;
    timer = setTimeout(() => {
      timer = undefined;
      if (!target.isConnected) return;
      tip.target = target;
      tip.text = text;
      tip.visible = true;
    }, REMARK_TIP_DELAY_MS);
  };

  return { tip, hover, hide };
}
