// The connecting overlay over the picture: shown at start, on a switch and while the instance is offline, hidden by
// the first drawn frame or, once the instance is back, by a timer.
import { computed, ref } from 'vue';

export const OFFLINE_TEXT = '云机启动中，等待上线';
export const OFFLINE_QUIET_TEXT = '等待云机上线…';
export const OFFLINE_HINT = '设备重启后会自动恢复，无需操作';
export const CONNECTING_TEXT = '正在连接云机…';
const OVERLAY_TIMEOUT_MS = 10000;

export function useStreamOverlay(quiet: () => boolean) {
  const offline = ref(false);
  const shown = ref(true);
  const decodeError = ref('');
  let timer: ReturnType<typeof setTimeout> | null = null;

  const message = computed(() => {
    if (decodeError.value) return decodeError.value;
    if (offline.value) return quiet() ? OFFLINE_QUIET_TEXT : OFFLINE_TEXT;
    return CONNECTING_TEXT;
  });
  const hint = computed(() => (offline.value ? OFFLINE_HINT : ''));

  function cancelTimer() {
    if (timer) clearTimeout(timer);
    timer = null;
  }
  function startTimer() {
    cancelTimer();
    timer = setTimeout(() => {
      timer = null;
      if (!offline.value) shown.value = false;
    }, OVERLAY_TIMEOUT_MS);
  }

  return { offline, shown, decodeError, message, hint, cancelTimer, startTimer };
}

export type StreamOverlay = ReturnType<typeof useStreamOverlay>;
