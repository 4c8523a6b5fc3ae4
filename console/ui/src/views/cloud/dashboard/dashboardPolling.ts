// The dashboard's refresh timer: every 10 s while the window shows, every 30 s while it is hidden.
// The page arms it only after its first refresh has come back; a page already gone by then (a tab closed
// or dropped while that refresh ran) must not leave a timer behind, which would poll every box for good.
import { realSpan } from '../../../api/box/clock';

export const DASHBOARD_POLL_MS = 10000;
export const DASHBOARD_HIDDEN_POLL_MS = 30000;

export function createDashboardPolling(poll: () => void, hidden: () => boolean) {
  let timer: ReturnType<typeof setInterval> | null = null;
  let stopped = false;
  function arm() {
    if (stopped) return;
    if (timer) clearInterval(timer);
    timer = setInterval(poll, realSpan(hidden() ? DASHBOARD_HIDDEN_POLL_MS : DASHBOARD_POLL_MS));
  }
  function stop() {
    stopped = true;
    if (timer) clearInterval(timer);
    timer = null;
  }
  return { arm, stop, armed: () => timer !== null };
}
