// A per-second countdown (sign-in lock, code resend).
import { onBeforeUnmount, ref } from 'vue';

export function useCountdown() {
  const left = ref(0);
  let timer: ReturnType<typeof setInterval> | undefined;
  const stop = () => {
    clearInterval(timer);
    timer = undefined;
  };
  function start(seconds: number) {
    stop();
    left.value = Math.max(0, Math.floor(seconds));
    if (!left.value) return;
    timer = setInterval(() => {
      left.value -= 1;
      if (left.value <= 0) {
        left.value = 0;
        stop();
      }
    }, 1000);
  }
  onBeforeUnmount(stop);
  return { left, start };
}

// Enter submits, except while an input method is composing.
export const isSubmitEnter = (e: KeyboardEvent): boolean => e.key === 'Enter' && !e.isComposing && e.keyCode !== 229;
