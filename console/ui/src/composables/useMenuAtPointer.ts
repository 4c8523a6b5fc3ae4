// A menu opened at the pointer, kept inside the window: drawn at the pointer, then measured (before the window
// shows it) and moved to the pointer's left or above it where it would pass the window's right or bottom edge.
import { computed, ref, watch, type Ref } from 'vue';
import { placeMenu } from '../utils/menuPlacement';

export function useMenuAtPointer(menu: Ref<HTMLElement | null | undefined>, at: () => { x: number; y: number } | null | undefined) {
  const placed = ref<{ left: number; top: number } | null>(null);
  watch(
    at,
    (p) => {
      placed.value = null;
      const el = menu.value;
      if (!p || !el) return;
      const r = el.getBoundingClientRect();
      placed.value = placeMenu(p.x, p.y, { width: r.width, height: r.height }, { width: window.innerWidth, height: window.innerHeight });
    },
    { flush: 'post' },
  );
  return computed((): Record<string, string> => {
    const p = at();
    if (!p) return {};
    const q = placed.value ?? { left: p.x, top: p.y };
    // Its own width wherever it is drawn: drawn at the pointer near the right edge, an automatic width would
    // shrink to the room left there, and the placement would measure (and keep) the squeezed menu.
    return { left: `${q.left}px`, top: `${q.top}px`, width: 'max-content' };
  });
}
