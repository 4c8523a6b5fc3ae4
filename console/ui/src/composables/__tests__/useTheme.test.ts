import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { switchThemeStyles, THEME_REVEAL_BOUND_MS } from '../useTheme';
import { useSettingStore } from '../../store/modules/setting';

type Doc = { startViewTransition?: unknown };

// A view transition that runs its update at once and then never finishes until skipped, as one stuck in a web view
// would.
function stuckTransitions() {
  const skipped: number[] = [];
  const start = vi.fn((update: () => void) => {
    update();
    let finish: () => void = () => {};
    const finished = new Promise<void>((r) => (finish = r));
    const index = start.mock.calls.length - 1;
    return {
      ready: new Promise<void>(() => {}),
      finished,
      skipTransition: () => {
        skipped.push(index);
        finish();
      },
    };
  });
  (document as unknown as Doc).startViewTransition = start;
  return { start, skipped };
}

describe('switchThemeStyles', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    delete (document as unknown as Doc).startViewTransition;
    delete (window as { __VORNALE__?: unknown }).__VORNALE__;
    document.documentElement.className = '';
  });

  it.each([
    // [case, painting of the console (none: a browser), pointer given, reveal expected]
    ['views painting on the CPU switch directly', 'cpu', true, false],
    ['views composited on the GPU reveal from the pointer', 'gpu', true, true],
    ['a browser with view transitions reveals from the pointer', null, true, true],
    ['no pointer position switches directly', 'gpu', false, false],
  ])('%s', (_name, painting, pointer, reveal) => {
    if (painting) (window as { __VORNALE__?: unknown }).__VORNALE__ = { painting, label: 'main' };
    const { start } = stuckTransitions();
    switchThemeStyles('dark', pointer ? { x: 10, y: 20 } : undefined);
    expect(start).toHaveBeenCalledTimes(reveal ? 1 : 0);
    // Either way the new theme is applied at once.
    expect(useSettingStore().systemThemeMode).toBe('dark');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
  });

  it('skips a reveal that has not finished within its bound, and leaves a finished one alone', async () => {
    const { skipped } = stuckTransitions();
    switchThemeStyles('dark', { x: 1, y: 1 });
    vi.advanceTimersByTime(THEME_REVEAL_BOUND_MS - 1);
    expect(skipped).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(skipped).toEqual([0]);

    (document as unknown as Doc).startViewTransition = (update: () => void) => {
      update();
      return { ready: Promise.resolve(), finished: Promise.resolve(), skipTransition: () => skipped.push(1) };
    };
    switchThemeStyles('light', { x: 1, y: 1 });
    await vi.advanceTimersByTimeAsync(THEME_REVEAL_BOUND_MS * 2);
    expect(skipped).toEqual([0]);
    expect(document.documentElement.classList.contains('dark')).toBe(false);
  });
});
