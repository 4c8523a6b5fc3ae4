// Work the layout starts once it is mounted: background fetches, chunk preloading and the per-account task scope.
// Pieces owned by other areas (box status, image list, updater, task history, gesture loops, page chunks) plug in
// through `layoutTasks`; an empty slot does nothing and a failing one never disturbs the frame.
import { onBeforeUnmount, onMounted, watch } from 'vue';
import type { UserInfo } from '../../store/modules/user';
import { useUserStore } from '../../store/modules/user';
import { runQuietly } from '../../utils/runQuietly';

type Task = () => unknown;

export const layoutTasks: {
  startBoxStatus: Task | null;
  fetchImages: Task | null;
  initUpdater: Task | null;
  initTaskHistory: ((scope: string) => unknown) | null;
  reattachGestureLoop: Task | null;
  preloadPages: Task | null;
} = {
  startBoxStatus: null,
  fetchImages: null,
  initUpdater: null,
  initTaskHistory: null,
  reattachGestureLoop: null,
  preloadPages: null,
};

type IdleWindow = {
  requestIdleCallback?: (cb: () => void, opts?: { timeout: number }) => number;
  cancelIdleCallback?: (id: number) => void;
};

// Runs `task` when the page is idle, at the latest after `timeoutMs`; without idle callbacks, after `fallbackMs`.
export function whenIdle(task: () => void, timeoutMs: number, fallbackMs: number, win: IdleWindow = window as IdleWindow): () => void {
  if (typeof win.requestIdleCallback === 'function') {
    const id = win.requestIdleCallback(task, { timeout: timeoutMs });
    return () => win.cancelIdleCallback?.(id);
  }
  const timer = setTimeout(task, fallbackMs);
  return () => clearTimeout(timer);
}

// Each account keeps its own task history: the login e-mail, else the user name, else "local".
export function accountScope(info: UserInfo | null | undefined): string {
  return 'account:' + (info?.email || info?.userName || 'local');
}

const IMAGES_IDLE_MS = 3000;
const IMAGES_FALLBACK_MS = 1500;
const CHUNKS_IDLE_MS = 5000;
const CHUNKS_FALLBACK_MS = 2000;

export function useLayoutMountTasks(): void {
  const user = useUserStore();
  const cancels: (() => void)[] = [];
  onMounted(() => {
    runQuietly(layoutTasks.startBoxStatus);
    cancels.push(whenIdle(() => runQuietly(layoutTasks.fetchImages), IMAGES_IDLE_MS, IMAGES_FALLBACK_MS));
    cancels.push(whenIdle(() => runQuietly(layoutTasks.preloadPages), CHUNKS_IDLE_MS, CHUNKS_FALLBACK_MS));
    runQuietly(layoutTasks.initUpdater);
    runQuietly(layoutTasks.reattachGestureLoop);
  });
  watch(
    () => accountScope(user.info),
    (scope) => runQuietly(layoutTasks.initTaskHistory && (() => layoutTasks.initTaskHistory?.(scope))),
    { immediate: true },
  );
  onBeforeUnmount(() => cancels.splice(0).forEach((cancel) => cancel()));
}
