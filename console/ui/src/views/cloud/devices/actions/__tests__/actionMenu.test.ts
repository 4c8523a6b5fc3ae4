import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mount } from '@vue/test-utils';
import ActionMenu from '../ActionMenu.vue';

// A 1024x768 window; every menu is 170x200, and the entry with a submenu sits 30 px high at the menu's bottom.
beforeEach(() => {
  vi.stubGlobal('innerWidth', 1024);
  vi.stubGlobal('innerHeight', 768);
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const r = (left: number, top: number, width: number, height: number) => ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON() {} });
    if (this.classList.contains('action-menu')) return r(parseFloat(this.style.left) || 0, parseFloat(this.style.top) || 0, 170, 200);
    const menu = this.closest('.action-menu') as HTMLElement;
    return r(parseFloat(menu.style.left), parseFloat(menu.style.top) + 170, 170, 30);
  });
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  document.body.innerHTML = '';
});

const entries = [
  { key: 'start', label: '开机' },
  { key: 'more', label: '更多', children: [{ key: 'rename', label: '修改名称' }] },
];

describe('action menu', () => {
  // The item with a submenu at the corner sits at 670..700: a 200 px submenu goes up by 102 px to end at the bottom.
  it.each([
    ["opened at the bottom-right corner flips to the pointer's left and above it, and so does its submenu", 1000, 700, ['830px', '500px'], ['100%', 'auto', '-102px']],
    ['with room right and below stays at the pointer, its submenu on the right', 100, 100, ['100px', '100px'], ['', '', '0px']],
  ])('%s', async (_, x, y, at, sub) => {
    const w = mount(ActionMenu, { props: { entries, x, y }, attachTo: document.body });
    await w.vm.$nextTick();
    const menu = w.get('.action-menu').element as HTMLElement;
    expect([menu.style.left, menu.style.top]).toEqual(at);
    await w.get('[data-key=more]').trigger('mouseenter');
    await w.vm.$nextTick();
    const s = w.get('.action-menu__sub').element as HTMLElement;
    expect([s.style.right, s.style.left, s.style.top]).toEqual(sub);
  });
});
