// The one clock of gesture loops: waits, the row ticker, the console poll and the retry back-off all read it,
// so that tests can drive time themselves.
import { now as boxNow, realSpan } from './clock';

export interface LoopClock {
  now(): number;
  sleep(ms: number): Promise<void>;
  every(ms: number, fn: () => void): () => void;
}

export const realClock: LoopClock = {
  now: boxNow,
  sleep: (ms) => new Promise((r) => setTimeout(r, realSpan(Math.max(0, ms)))),
  every(ms, fn) {
    const id = setInterval(fn, realSpan(ms));
    return () => clearInterval(id);
  },
};

let current: LoopClock = realClock;

export const loopClock = (): LoopClock => current;

export function setLoopClock(clock: LoopClock | null): void {
  current = clock ?? realClock;
}
