// The recorder's cost on the main thread, run by hand:
//   cd console/ui && npx vitest bench --run bench/recorderFeed.bench.ts
// Sixteen live tiles each send a touch at 120 Hz while one of them is recorded: one bench iteration is one such
// tick (sixteen feeds, one of them armed) over strokes of 300 points. Goal: ≤ 50 µs per fed touch, that is
// ≤ 800 µs per tick; divide the printed mean by 16.
import { bench, describe } from 'vitest';
import { createRecorder } from '../src/store/modules/gestures/gestureRecorder';

const TILES = Array.from({ length: 16 }, (_, i) => `127.0.0.${i + 2}:5555`);
const TICK_MS = 1000 / 120;
const POINTS = 300;

const rec = createRecorder(() => 0);
rec.start({ deviceKey: TILES[0], deviceLabel: 'T1' });
let at = 0;
let step = 0;

function tick() {
  const action = step === 0 ? 0 : step === POINTS - 1 ? 1 : 2;
  const y = 1200 - step * 3;
  at += TICK_MS;
  for (const key of TILES) {
    if (rec.listening(key)) rec.feed({ deviceKey: key, at, payload: { op: 'touch', action, pointerId: 0, x: 360 + (step % 7), y, screenWidth: 720, screenHeight: 1280 } });
  }
  step = (step + 1) % POINTS;
  // Twelve gestures are kept: start again now and then, as a user would, so the list does not only roll over.
  if (step === 0 && rec.state.gestures.length >= 12) rec.start({ deviceKey: TILES[0], deviceLabel: 'T1' });
}

describe('gesture recorder', () => {
  bench('one 120 Hz tick of 16 live tiles, one recorded', tick, { time: 2000 });
});
