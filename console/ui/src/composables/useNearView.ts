// Whether an element has come near the visible part of its scrolling container (within a margin), so costly
// content such as a thumbnail is fetched only for what the user can reach soon. Once near, it stays near: a
// card scrolled away keeps its image. Without IntersectionObserver everything counts as near.
import { onBeforeUnmount, onMounted, ref, type Ref } from 'vue';

export const NEAR_VIEW_MARGIN = '300px';

type Callback = (near: boolean) => void;

interface SharedObserver {
  observer: IntersectionObserver;
  callbacks: Map<Element, Callback>;
}

// One observer per scrolling container, shared by every element inside it.
const observers = new Map<Element | null, SharedObserver>();

function scrollParent(el: Element): Element | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return p;
  }
  return null;
}

function sharedObserver(root: Element | null): SharedObserver {
  let shared = observers.get(root);
  if (!shared) {
    const callbacks = new Map<Element, Callback>();
    const observer = new IntersectionObserver(
      (entries) => {
        for (const e of entries) if (e.isIntersecting) callbacks.get(e.target)?.(true);
      },
      { root, rootMargin: NEAR_VIEW_MARGIN },
    );
    shared = { observer, callbacks };
    observers.set(root, shared);
  }
  return shared;
}

export function useNearView(target: Ref<Element | null>): Ref<boolean> {
  const near = ref(typeof IntersectionObserver === 'undefined');
  let watched: { el: Element; root: Element | null } | null = null;

  const stop = () => {
    if (!watched) return;
    const shared = observers.get(watched.root);
    if (shared) {
      shared.observer.unobserve(watched.el);
      shared.callbacks.delete(watched.el);
      if (!shared.callbacks.size) {
        shared.observer.disconnect();
        observers.delete(watched.root);
      }
    }
    watched = null;
  };

  onMounted(() => {
    const el = target.value;
    if (near.value || !el) return;
    const root = scrollParent(el);
    const shared = sharedObserver(root);
    shared.callbacks.set(el, () => {
      near.value = true;
      stop();
    });
    shared.observer.observe(el);
    watched = { el, root };
  });
  onBeforeUnmount(stop);
  return near;
}
