import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mount } from '@vue/test-utils';
import { defineComponent, h, ref } from 'vue';
import { useMenuAtPointer } from '../useMenuAtPointer';

// A 1024x768 window and a menu whose own size is 120x180. Laid out as a browser does: a fixed box of automatic
// width gets only the room between its left edge and the window's right edge, and its lines wrap to that width.
const NATURAL = { width: 120, height: 180 };
beforeEach(() => {
  vi.stubGlobal('innerWidth', 1024);
  vi.stubGlobal('innerHeight', 768);
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const left = parseFloat(this.style.left) || 0;
    const top = parseFloat(this.style.top) || 0;
    const own = this.style.width === 'max-content';
    const width = own ? NATURAL.width : Math.max(0, Math.min(NATURAL.width, 1024 - left));
    const height = width > 0 ? Math.ceil((NATURAL.height * NATURAL.width) / width) : NATURAL.height;
    return { left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON() {} };
  });
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  document.body.innerHTML = '';
});

const Menu = defineComponent({
  props: { x: { type: Number, required: true }, y: { type: Number, required: true } },
  setup(props) {
    const el = ref<HTMLElement | null>(null);
    const at = ref<{ x: number; y: number } | null>(null);
    const style = useMenuAtPointer(el, () => at.value);
    return { el, at, style, open: () => (at.value = { x: props.x, y: props.y }) };
  },
  render() {
    return this.at ? h('ul', { ref: 'el', class: 'menu', style: this.style }, [h('li', '关闭其他')]) : h('div');
  },
});

describe('menu at the pointer', () => {
  it.each([
    // [case, pointer x, pointer y, expected left and top]
    ["50 px from the right edge: its own width, on the pointer's left", 974, 40, ['854px', '40px']],
    ['at the bottom-right corner: left of and above the pointer', 1000, 700, ['880px', '520px']],
    ['with room right and below: at the pointer', 100, 100, ['100px', '100px']],
  ])('%s', async (_name, x, y, at) => {
    const w = mount(Menu, { props: { x, y }, attachTo: document.body });
    (w.vm as unknown as { open: () => void }).open();
    await w.vm.$nextTick();
    await w.vm.$nextTick();
    const menu = w.get('.menu').element as HTMLElement;
    expect([menu.style.left, menu.style.top]).toEqual(at);
    expect(menu.getBoundingClientRect()).toMatchObject(NATURAL);
    w.unmount();
  });
});
