// Whether an element is near the visible part of its scrolling container (within a margin), so that costly
// content is fetched or run only for what the user can reach soon. `useNearView`: once near, it stays near (a
// card scrolled away keeps its thumbnail). `useNearViewBothWays`: it follows the element out again, for content
// that costs for as long as it runs (a live tile's decoding). Without IntersectionObserver everything counts as
// near.
import { onBeforeUnmount, onMounted, ref, type Ref } from 'vue';

export const NEAR_VIEW_MARGIN = '300px';

type Callback = (near: boolean) => void;

interface SharedObserver {
  observer: IntersectionObserver;
  callbacks: Map<Element, Callback>;
}

// One observer per scrolling container and margin, shared by every element inside it with that margin.
const observers = new Map<string, Map<Element | null, SharedObserver>>();

function scrollParent(el: Element): Element | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return p;
  }
  return null;
}

function sharedObserver(root: Element | null, margin: string): SharedObserver {
  let byRoot = observers.get(margin);
  if (!byRoot) observers.set(margin, (byRoot = new Map()));
  let shared = byRoot.get(root);
  if (!shared) {
    const callbacks = new Map<Element, Callback>();
    const observer = new IntersectionObserver(
      (entries) => {
        for (const e of entries) callbacks.get(e.target)?.(e.isIntersecting);
      },
      { root, rootMargin: margin },
    );
    shared = { observer, callbacks };
    byRoot.set(root, shared);
  }
  return shared;
}

// Watches the target from its mount on; `stop` ends the watch. `margin` is read at mount (the element laid out).
function watchNear(target: Ref<Element | null>, margin: (el: Element) => string, onChange: Callback): () => void {
  let watched: { el: Element; root: Element | null; margin: string } | null = null;
  const stop = () => {
    if (!watched) return;
    const byRoot = observers.get(watched.margin);
    const shared = byRoot?.get(watched.root);
    if (byRoot && shared) {
      shared.observer.unobserve(watched.el);
      shared.callbacks.delete(watched.el);
      if (!shared.callbacks.size) {
        shared.observer.disconnect();
        byRoot.delete(watched.root);
      }
    }
    watched = null;
  };
  onMounted(() => {
    const el = target.value;
    if (!el) return;
    const root = scrollParent(el);
    const m = margin(el);
    const shared = sharedObserver(root, m);
    shared.callbacks.set(el, onChange);
    shared.observer.observe(el);
    watched = { el, root, margin: m };
  });
  onBeforeUnmount(stop);
  return stop;
}

export function useNearView(target: Ref<Element | null>): Ref<boolean> {
  const near = ref(typeof IntersectionObserver === 'undefined');
  if (near.value) return near;
  const stop = watchNear(
    target,
    () => NEAR_VIEW_MARGIN,
    (isNear) => {
      if (!isNear) return;
      near.value = true;
      stop();
    },
  );
  return near;
}

// Near until the observer's first report says otherwise (it reports every new element at once), so that what
// runs while near starts without waiting for it. `margin` gives the observer's root margin for the element.
export function useNearViewBothWays(target: Ref<Element | null>, margin: (el: Element) => string = () => NEAR_VIEW_MARGIN): Ref<boolean> {
  const near = ref(true);
  if (typeof IntersectionObserver !== 'undefined') watchNear(target, margin, (isNear) => (near.value = isNear));
  return near;
}
