// The one clock that box health, back-off and the monitor read. Under test (fake timers) it is the mocked
// Date; automated end-to-end runs may make it run faster, so that steps of minutes take seconds.
let scale = 1;
let origin = 0;
let originReal = 0;

export function now(): number {
  const real = Date.now();
  return scale === 1 ? real : origin + (real - originReal) * scale;
}

// Real milliseconds for a span of clock time.
export const realSpan = (ms: number): number => Math.max(1, Math.round(ms / scale));

export function setClockScale(factor: number): void {
  if (!(factor >= 1) || !Number.isFinite(factor)) return;
  origin = now();
  originReal = Date.now();
  scale = factor;
}

export const clockScale = (): number => scale;
