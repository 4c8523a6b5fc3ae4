// What the header's notification panel shows. The task center feeds the counts and its task list; until it
// does, the panel shows its empty states and the bell stays still.
import { markRaw, onBeforeUnmount, reactive, ref, watch, type Component } from 'vue';

export const noticeFeed = reactive<{
  activeCount: number;
  unreadCount: number;
  taskList: Component | null;
  markAllRead: (() => unknown) | null;
}>({ activeCount: 0, unreadCount: 0, taskList: null, markAllRead: null });

export function setNoticeTaskList(list: Component | null): void {
  noticeFeed.taskList = list ? markRaw(list) : null;
}

export const PULSE_MS = 2400;

export const tasksTabLabel = (active: number): string => '任务' + (active > 0 ? ` · ${active} 进行中` : '');

// True for `ms` after the watched count rises; a further rise starts the time again.
export function usePulse(count: () => number, ms = PULSE_MS) {
  const pulsing = ref(false);
  let timer: ReturnType<typeof setTimeout> | undefined;
  watch(count, (now, before) => {
    if (!(now > (before ?? 0))) return;
    pulsing.value = true;
    clearTimeout(timer);
    timer = setTimeout(() => (pulsing.value = false), ms);
  });
  onBeforeUnmount(() => clearTimeout(timer));
  return pulsing;
}
