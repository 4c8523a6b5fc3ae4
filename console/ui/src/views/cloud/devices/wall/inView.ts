// Which wall tiles are on screen: one observer for the whole wall, so that tiles scrolled out of view fetch no
// screenshots. A tile counts as out of view until the observer's first report (it reports every new tile at
// once): a wall of hundreds opening must not ask for every tile's picture before the observer knows better.
// Without an observer (tests, old engines) every tile counts as in view.
import { onBeforeUnmount, ref, watch, type Ref } from 'vue';

type Listener = (inView: boolean) => void;

const listeners = new Map<Element, Listener>();
let observer: IntersectionObserver | null = null;

function shared(): IntersectionObserver | null {
  if (observer || typeof IntersectionObserver === 'undefined') return observer;
  // A margin of half a screen: a tile about to scroll in already has its picture.
  observer = new IntersectionObserver(
    (entries) => {
      for (const e of entries) listeners.get(e.target)?.(e.isIntersecting);
    },
    { rootMargin: '50% 0px' },
  );
  return observer;
}

// Whether the element is in (or near) the viewport; `onEnter` runs each time it comes into view.
export function useInView(el: Ref<Element | null>, onEnter: () => void): Ref<boolean> {
  const inView = ref(shared() === null);
  let watched: Element | null = null;
  const release = () => {
    if (!watched) return;
    listeners.delete(watched);
    observer?.unobserve(watched);
    watched = null;
  };
  watch(
    el,
    (node) => {
      release();
      const o = shared();
      if (!node || !o) return;
      watched = node;
      listeners.set(node, (v) => {
        const entered = v && !inView.value;
        inView.value = v;
        if (entered) onEnter();
      });
      o.observe(node);
    },
    { immediate: true },
  );
  onBeforeUnmount(release);
  return inView;
}
