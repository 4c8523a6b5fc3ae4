import { describe, expect, it } from 'vitest';
import { placeMenu, placeSubmenu } from '../menuPlacement';

const view = { width: 1280, height: 800 };
const menu = { width: 170, height: 300 };

describe('menu placement', () => {
  it.each([
    ['room right and below', 100, 100, { left: 100, top: 100 }],
    ['at the right edge: to the pointer\'s left', 1200, 100, { left: 1030, top: 100 }],
    ['at the bottom: above the pointer', 100, 700, { left: 100, top: 400 }],
    ['in the bottom-right corner: both', 1250, 790, { left: 1080, top: 490 }],
  ])('%s', (_, x, y, want) => {
    expect(placeMenu(x, y, menu, view)).toEqual(want);
  });

  it.each([
    ['with no room above the pointer either', 700, 600],
    ['taller than the window', 900, 500],
  ])('a menu %s starts at the window\'s top', (_, height, y) => {
    expect(placeMenu(10, y, { width: 170, height }, view)).toEqual({ left: 10, top: 0 });
  });

  it.each([
    ['room on the right', { left: 900, right: 1070, top: 100, bottom: 130 }, { side: 'right', up: 0 }],
    ['no room on the right', { left: 1100, right: 1270, top: 100, bottom: 130 }, { side: 'left', up: 0 }],
    ['near the bottom: moved up', { left: 100, right: 270, top: 700, bottom: 730 }, { side: 'right', up: 200 }],
  ])('submenu: %s', (_, item, want) => {
    expect(placeSubmenu(item, menu, view)).toEqual(want);
  });

  it('a submenu moved up never starts above the window', () => {
    expect(placeSubmenu({ left: 100, right: 270, top: 600, bottom: 630 }, { width: 170, height: 780 }, view)).toEqual({ side: 'right', up: 580 });
  });
});
