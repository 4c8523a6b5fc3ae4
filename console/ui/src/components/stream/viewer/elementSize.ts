// The viewer element's size: turned a quarter, it is centred in its parent and fitted to it; otherwise it keeps
// the video's aspect at the parent's width (`fill`) or at `displayWidth`.
import { computed, ref, type Ref } from 'vue';
import type { ViewerProps } from './props';

export function useElementSize(props: ViewerProps, root: Ref<HTMLElement | null>, video: { width: Ref<number>; height: Ref<number> }) {
  const parentSize = ref<{ w: number; h: number } | null>(null);
  let observer: ResizeObserver | null = null;

  const style = computed((): Record<string, string> => {
    const rot = props.rotation;
    const w = video.width.value;
    const h = video.height.value;
    if ((rot === 90 || rot === 270) && parentSize.value) {
      const a = (w || 1280) / (h || 720);
      const P = parentSize.value;
      const height = Math.min(P.w, P.h / a);
      return {
        position: 'absolute',
        left: '50%',
        top: '50%',
        width: `${height * a}px`,
        height: `${height}px`,
        transform: `translate(-50%, -50%) rotate(${rot}deg)`,
      };
    }
    const transform = rot ? `rotate(${rot}deg)` : '';
    if (props.fill) return { width: '100%', aspectRatio: w && h ? `${w} / ${h}` : '9 / 19.5', transform };
    return {
      width: `${props.displayWidth}px`,
      height: `${w && h ? (props.displayWidth * h) / w : 2 * props.displayWidth}px`,
      transform,
    };
  });

  function observeParent() {
    observer?.disconnect();
    observer = null;
    const parent = root.value?.parentElement;
    if (!parent || typeof ResizeObserver === 'undefined') return;
    observer = new ResizeObserver(() => {
      parentSize.value = { w: parent.clientWidth, h: parent.clientHeight };
    });
    observer.observe(parent);
    parentSize.value = { w: parent.clientWidth, h: parent.clientHeight };
  }

  const stop = () => observer?.disconnect();

  return { style, observeParent, stop };
}
