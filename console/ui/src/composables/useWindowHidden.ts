// Whether the page's window is hidden: the document is hidden or the window is minimised. Checked on visibility
// changes and window events, and polled every 2 s while hidden and every 30 s while visible.
import { onBeforeUnmount, onMounted, ref } from 'vue';
import { isDesktop, listen, type Unlisten } from '../api/desktop';

interface MinimizableWindow {
  isMinimized(): Promise<boolean>;
}

const currentWindow = (): MinimizableWindow | null => {
  const api = window.__VORNALE__ as unknown as { window?: { getCurrentWindow?: () => MinimizableWindow } } | undefined;
  return api?.window?.getCurrentWindow?.() ?? null;
};

export function useWindowHidden(onChange: (hidden: boolean) => void) {
  const hidden = ref(false);
  let timer: ReturnType<typeof setTimeout> | null = null;
  let gone = false;
  const unlisten: Unlisten[] = [];

  async function check() {
    let now = document.hidden;
    if (!now && isDesktop()) {
      try {
        now = (await currentWindow()?.isMinimized()) === true;
      } catch {
        now = false;
      }
    }
    if (gone) return;
    if (now !== hidden.value) {
      hidden.value = now;
      onChange(now);
    }
    arm();
  }
  function arm() {
    if (timer) clearTimeout(timer);
    timer = setTimeout(check, hidden.value ? 2000 : 30000);
  }
  const onVisibility = () => void check();

  onMounted(() => {
    document.addEventListener('visibilitychange', onVisibility);
    for (const ev of ['vornale://move', 'vornale://resize', 'vornale://focus'])
      listen(ev, onVisibility).then((off) => (gone ? off() : unlisten.push(off)));
    void check();
  });
  onBeforeUnmount(() => {
    gone = true;
    document.removeEventListener('visibilitychange', onVisibility);
    if (timer) clearTimeout(timer);
    unlisten.forEach((off) => off());
  });
  return hidden;
}
