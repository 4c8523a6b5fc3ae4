// Only the rows of a long list that fit a scrolling box (plus a few on each side) are drawn; the rest is stood in
// for by padding of the same height. Each row's height is known in advance (rows of fixed line counts), so no row
// is measured and a change of the list re-lays out only the rows drawn.
import { computed, ref, type Ref } from 'vue';

export interface RowWindow {
  from: number;
  to: number;
  before: number;
  after: number;
}

// The rows [from, to) that meet [top - margin, top + height + margin], and the heights above and below them.
export function rowWindow(heights: number[], top: number, height: number, marginRows: number): RowWindow {
  let y = 0;
  let from = 0;
  while (from < heights.length && y + heights[from] <= top) y += heights[from++];
  let to = from;
  let end = y;
  while (to < heights.length && end < top + height) end += heights[to++];
  const first = Math.max(0, from - marginRows);
  const last = Math.min(heights.length, to + marginRows);
  let before = 0;
  for (let i = 0; i < first; i += 1) before += heights[i];
  let after = 0;
  for (let i = last; i < heights.length; i += 1) after += heights[i];
  return { from: first, to: last, before, after };
}

export function useRowWindow<T>(rows: Ref<T[]>, heightOf: (row: T) => number, viewHeight: number, marginRows = 6) {
  const scrollTop = ref(0);
  const heights = computed(() => rows.value.map(heightOf));
  const window = computed(() => rowWindow(heights.value, scrollTop.value, viewHeight, marginRows));
  const visible = computed(() => rows.value.slice(window.value.from, window.value.to));
  const onScroll = (e: Event) => {
    scrollTop.value = (e.target as HTMLElement).scrollTop;
  };
  return { visible, window, onScroll };
}
