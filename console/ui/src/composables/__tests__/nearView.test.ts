import { afterEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, ref, type Ref } from 'vue';
import { mount } from '@vue/test-utils';
import { useNearView, useNearViewBothWays } from '../useNearView';

// An IntersectionObserver stand-in: the test reports entries itself.
class FakeObserver {
  static all: FakeObserver[] = [];
  watched = new Set<Element>();
  constructor(
    readonly cb: IntersectionObserverCallback,
    readonly init: IntersectionObserverInit,
  ) {
    FakeObserver.all.push(this);
  }
  observe(el: Element) {
    this.watched.add(el);
  }
  unobserve(el: Element) {
    this.watched.delete(el);
  }
  disconnect() {
    this.watched.clear();
  }
  report(el: Element, isIntersecting: boolean) {
    this.cb([{ target: el, isIntersecting } as unknown as IntersectionObserverEntry], this as unknown as IntersectionObserver);
  }
}

// A scrolling wall holding one element that uses the composable; the element's height is its margin.
function inWall(use: (el: Ref<Element | null>) => Ref<boolean>) {
  const wall = document.createElement('div');
  wall.style.overflowY = 'auto';
  document.body.appendChild(wall);
  let near: Ref<boolean> = ref(false);
  const w = mount(
    defineComponent({
      setup() {
        const el = ref<Element | null>(null);
        near = use(el);
        return () => h('div', { ref: el });
      },
    }),
    { attachTo: wall },
  );
  return { w, wall, near: () => near.value, el: () => w.element as Element };
}

afterEach(() => {
  vi.unstubAllGlobals();
  FakeObserver.all = [];
  document.body.innerHTML = '';
});

describe('near view', () => {
  it('follows a live element out of its wall\'s margin and back, with one observer per wall and margin', () => {
    vi.stubGlobal('IntersectionObserver', FakeObserver);
    const a = inWall((el) => useNearViewBothWays(el, () => '400px 0px'));
    const o = FakeObserver.all[0];
    expect([o.init.root, o.init.rootMargin, a.near()]).toEqual([a.wall, '400px 0px', true]);
    o.report(a.el(), false);
    expect(a.near()).toBe(false);
    o.report(a.el(), true);
    expect(a.near()).toBe(true);
    const b = inWall((el) => useNearViewBothWays(el, () => '400px 0px'));
    expect(FakeObserver.all).toHaveLength(2); // another wall, another observer
    b.w.unmount();
    a.w.unmount();
    expect(o.watched.size).toBe(0);
  });

  it('keeps a thumbnail near once it was', () => {
    vi.stubGlobal('IntersectionObserver', FakeObserver);
    const a = inWall((el) => useNearView(el));
    const o = FakeObserver.all[0];
    expect([o.init.rootMargin, a.near()]).toEqual(['300px', false]);
    o.report(a.el(), true);
    o.report(a.el(), false);
    expect([a.near(), o.watched.size]).toEqual([true, 0]);
  });

  it('counts everything as near without an observer', () => {
    vi.stubGlobal('IntersectionObserver', undefined);
    expect([inWall((el) => useNearView(el)).near(), inWall((el) => useNearViewBothWays(el)).near()]).toEqual([true, true]);
  });
});
