// Where a menu goes so that it stays inside the window: a menu opened at the pointer flips to the pointer's left or
// above it when it would pass the right or bottom edge; a submenu opens on its item's left when the right has no
// room, and moves up until its bottom is inside the window. Neither ever starts above or left of the window.
export interface Size {
  width: number;
  height: number;
}

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export function placeMenu(x: number, y: number, menu: Size, view: Size): { left: number; top: number } {
  const left = x + menu.width > view.width ? x - menu.width : x;
  const top = y + menu.height > view.height ? y - menu.height : y;
  return { left: clamp(left, view.width - menu.width), top: clamp(top, view.height - menu.height) };
}

// The submenu's side of its item, and how far it moves up from the item's top.
export function placeSubmenu(item: Box, menu: Size, view: Size): { side: 'right' | 'left'; up: number } {
  const side = item.right + menu.width > view.width && item.left - menu.width >= 0 ? 'left' : 'right';
  const overflow = item.top + menu.height - view.height;
  return { side, up: Math.max(0, Math.min(overflow, item.top)) };
}

// Within 0 … max, and at 0 when the menu is larger than the window.
const clamp = (v: number, max: number) => Math.max(0, Math.min(v, max));
