// The screenshot loop of a wall tile: a round per period while all is well, doubling waits after failures up to
// 30 s. Waits are spans of the interface's one clock, so tests and automated runs can speed them up.
import { realSpan } from '../../box/clock';
import type { ScreenshotResult } from './screenshot';

export const SCREENSHOT_MAX_WAIT_MS = 30000;

export const nextScreenshotWait = (pollInterval: number, failures: number): number =>
  failures <= 0 ? pollInterval : Math.min(pollInterval * 2 ** failures, SCREENSHOT_MAX_WAIT_MS);

export interface ScreenshotPollOptions {
  fetch: () => Promise<ScreenshotResult>;
  pollInterval: number;
  visible: () => boolean;
  onPicture: (blob: Blob) => void;
  onFailure: (error: string, failures: number) => void;
}

export interface ScreenshotPoll {
  stop: () => void;
  // Runs a waiting round now (a tile that came into view); nothing while a round is in flight.
  wake: () => void;
}

export function startScreenshotPoll(o: ScreenshotPollOptions): ScreenshotPoll {
  let stopped = false;
  let failures = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let inFlight = false;

  const schedule = () => {
    if (!stopped) timer = setTimeout(round, realSpan(nextScreenshotWait(o.pollInterval, failures)));
  };

  async function round() {
    timer = null;
    if (stopped) return;
    if (!o.visible()) return schedule();
    inFlight = true;
    const shot = await o.fetch();
    inFlight = false;
    if (stopped) return; // a stale round's answer is dropped
    if (shot.blob) {
      failures = 0;
      o.onPicture(shot.blob);
    } else {
      failures += 1;
      o.onFailure(shot.error || '无法获取画面', failures);
    }
    schedule();
  }

  void round();
  return {
    stop() {
      stopped = true;
      if (timer) clearTimeout(timer);
      timer = null;
    },
    wake() {
      if (stopped || inFlight || !timer) return;
      clearTimeout(timer);
      void round();
    },
  };
}
