// The wall's rubber band: when a press becomes a marquee, which cards it covers, and what the pick becomes.
export const MARQUEE_START_PX = 6;
export const EDGE_SCROLL_ZONE = 48;
export const EDGE_SCROLL_MAX = 18;

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export const movedEnough = (dx: number, dy: number): boolean => Math.hypot(dx, dy) >= MARQUEE_START_PX;

export const rectOf = (x0: number, y0: number, x1: number, y1: number): Rect => ({
  left: Math.min(x0, x1),
  top: Math.min(y0, y1),
  right: Math.max(x0, x1),
  bottom: Math.max(y0, y1),
});

const meets = (a: Rect, b: Rect) => a.left <= b.right && b.left <= a.right && a.top <= b.bottom && b.top <= a.bottom;

// Cards whose rectangles meet both the marquee and the visible part of the wall.
export function coveredKeys(cards: { key: string; rect: Rect }[], marquee: Rect, visible: Rect): string[] {
  return cards.filter((c) => meets(c.rect, marquee) && meets(c.rect, visible)).map((c) => c.key);
}

// A picking marquee replaces the pick with the covered cards (sorted); a removing one takes them out.
export function applyMarquee(pick: string[], covered: string[], removing: boolean): string[] {
  if (removing) return pick.filter((k) => !covered.includes(k));
  return [...covered].sort();
}

export const togglePick = (pick: string[], key: string): string[] => (pick.includes(key) ? pick.filter((k) => k !== key) : [...pick, key]);

// Scroll speed near the wall's top (negative) or bottom edge, proportional to the depth into the zone.
export function edgeScroll(y: number, visible: Rect): number {
  if (y < visible.top + EDGE_SCROLL_ZONE) return -Math.round((EDGE_SCROLL_MAX * Math.min(EDGE_SCROLL_ZONE, visible.top + EDGE_SCROLL_ZONE - y)) / EDGE_SCROLL_ZONE);
  if (y > visible.bottom - EDGE_SCROLL_ZONE) return Math.round((EDGE_SCROLL_MAX * Math.min(EDGE_SCROLL_ZONE, y - (visible.bottom - EDGE_SCROLL_ZONE))) / EDGE_SCROLL_ZONE);
  return 0;
}
