// One operation over many instances (or boxes) with one outcome: every item runs at once, each failure is
// collected, and the panel closes by itself only when nothing failed.
import { reactive } from 'vue';
import { errorMessage } from '../../../../api/errors';

export interface BatchProgress {
  visible: boolean;
  title: string;
  done: number;
  total: number;
  finished: boolean;
  success: number;
  failed: number;
  failedNames: string[];
}

export interface BatchHooks {
  onStarted?: () => void | Promise<void>;
  onFinished?: () => void | Promise<void>;
}

export interface RunnerOptions<T> {
  // Shown on a refused batch.
  busyText: string;
  // The devices page refuses while a batch runs; the dashboard while its panel shows.
  refuseWhile: 'running' | 'visible';
  failedName: (item: T, error: string) => string;
  // Refresh after every batch.
  afterBatch: () => void | Promise<void>;
  notify: { success: (text: string) => void; warning: (text: string) => void };
}

export const SUCCESS_CLOSE_MS = 1800;

// Runs fn before the next frame is painted (a timer where there are no frames); answers the cancel.
function beforeNextFrame(fn: () => void): () => void {
  if (typeof requestAnimationFrame === 'function') {
    const id = requestAnimationFrame(fn);
    return () => cancelAnimationFrame(id);
  }
  const id = setTimeout(fn, 16);
  return () => clearTimeout(id);
}

export const successText = (title: string, success: number, total: number): string => `${title}完成：成功 ${success}/${total} 台`;
export const percentOf = (p: Pick<BatchProgress, 'done' | 'total'>): number => (p.total ? Math.round((p.done / p.total) * 100) : 0);

export function createBatchRunner<T>(opts: RunnerOptions<T>) {
  const progress = reactive<BatchProgress>({ visible: false, title: '', done: 0, total: 0, finished: false, success: 0, failed: 0, failedNames: [] });
  let running = false;
  let closeTimer: ReturnType<typeof setTimeout> | null = null;

  function close() {
    if (closeTimer) clearTimeout(closeTimer);
    closeTimer = null;
    progress.visible = false;
  }

  function succeedQuietly(title: string, success: number, total: number) {
    opts.notify.success(successText(title, success, total));
    if (closeTimer) clearTimeout(closeTimer);
    closeTimer = setTimeout(close, SUCCESS_CLOSE_MS);
  }

  const refused = () => (opts.refuseWhile === 'running' ? running : running || progress.visible);

  // Answers false when the batch was refused or had nothing to do.
  async function runBatch(title: string, items: readonly T[], worker: (item: T) => Promise<unknown>, hooks: BatchHooks = {}): Promise<boolean> {
    if (!items.length) return false;
    if (refused()) {
      opts.notify.warning(opts.busyText);
      return false;
    }
    running = true;
    if (closeTimer) clearTimeout(closeTimer);
    closeTimer = null;
    Object.assign(progress, { visible: true, title, done: 0, total: items.length, finished: false, success: 0, failed: 0, failedNames: [] });
    // Finished items reach the panel once per frame: a large batch's answers come in bursts of hundreds, and
    // re-rendering the panel for each held the page's thread between one answer and the next.
    const tally = { success: 0, failed: 0, failedNames: [] as string[] };
    let cancelShow: (() => void) | null = null;
    const show = () => {
      cancelShow?.();
      cancelShow = null;
      progress.success += tally.success;
      progress.failed += tally.failed;
      if (tally.failedNames.length) progress.failedNames.push(...tally.failedNames);
      progress.done += tally.success + tally.failed;
      Object.assign(tally, { success: 0, failed: 0, failedNames: [] });
    };
    try {
      // Without a start hook the items begin in the caller's turn: their requests leave before the page
      // renders the panel (and whatever else the caller changed), so no answer waits behind that render.
      if (hooks.onStarted) await hooks.onStarted();
      await Promise.all(
        items.map(async (item) => {
          try {
            await worker(item);
            tally.success += 1;
          } catch (e) {
            tally.failed += 1;
            tally.failedNames.push(opts.failedName(item, errorMessage(e)));
          }
          cancelShow ??= beforeNextFrame(show);
        }),
      );
      show();
      progress.finished = true;
      try {
        await hooks.onFinished?.();
      } finally {
        await opts.afterBatch();
        // The benches read when the refresh after a batch was done.
        globalThis.performance?.mark?.('batch-refreshed');
      }
    } finally {
      progress.finished = true;
      running = false;
    }
    if (!progress.failed) succeedQuietly(title, progress.success, progress.total);
    return true;
  }

  function showOutcome(title: string, r: { success: number; failed: number; failedNames: string[] }) {
    if (closeTimer) clearTimeout(closeTimer);
    closeTimer = null;
    const total = r.success + r.failed;
    Object.assign(progress, { visible: true, title, done: total, total, finished: true, success: r.success, failed: r.failed, failedNames: [...r.failedNames] });
    if (!r.failed) succeedQuietly(title, r.success, total);
  }

  return { progress, runBatch, showOutcome, close, isRunning: () => running };
}

export type BatchRunner<T> = ReturnType<typeof createBatchRunner<T>>;
