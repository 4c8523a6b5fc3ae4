// A loop clock for tests: time moves only when every waiter is waiting, jumping to the earliest due wait, so that
// loops of minutes run in moments while real requests still complete in between.
import type { LoopClock } from '../api/box/loopClock';

export type VirtualClock = LoopClock;

export function virtualClock(start = 1_700_000_000_000): VirtualClock {
  let t = start;
  let seq = 0;
  const waiting: { due: number; seq: number; resolve: () => void }[] = [];
  let scheduled = false;

  // Runs after pending I/O callbacks of this turn, so that a request answered now is seen before time jumps.
  function schedule(): void {
    if (scheduled) return;
    scheduled = true;
    setTimeout(() => {
      scheduled = false;
      if (!waiting.length) return;
      waiting.sort((a, b) => a.due - b.due || a.seq - b.seq);
      const next = waiting.shift()!;
      t = Math.max(t, next.due);
      next.resolve();
      if (waiting.length) schedule();
    }, 1);
  }

  const clock: VirtualClock = {
    now: () => t,
    sleep(ms) {
      return new Promise((resolve) => {
        waiting.push({ due: t + Math.max(0, ms), seq: seq++, resolve });
        schedule();
      });
    },
    every(ms, fn) {
      let live = true;
      void (async () => {
        while (live) {
          await clock.sleep(ms);
          if (live) fn();
        }
      })();
      return () => {
        live = false;
      };
    },
  };
  return clock;
}
