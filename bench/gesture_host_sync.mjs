#!/usr/bin/env node
// The page's follow-up of a console gesture loop with 200 agent-only devices on 10 simulated boxes, in the real
// console; run by hand under a virtual display:
//   dbus-run-session -- xvfb-run -a node bench/gesture_host_sync.mjs [--console build/console/src/vornale-console]
//       [--syncs 30]
// The page starts the run (variation on, 3 s rounds, 9999 rounds, concurrency 10, so every device is given 300
// rounds ahead) and then syncs once a second as it does while the loop dialog is open. Prints the start's time
// with the CPU seconds the console and its web process spent on it, the wall time of a sync (the console's reply included) and the status reply's bytes, with one device's share
// by field. The page's main-thread time per sync, with top-ups, is measured by console/ui/bench/hostSync.bench.ts
// (the frozen page script of the console cannot be timed from inside).
import { sleep } from '../console/tests/shell/e2e/webdriver_client.mjs';
import { opt, pct, withConsole } from './gesture_console_run.mjs';

const SYNCS = Number(opt('syncs', '30'));

const macro = {
  id: 'macro_bench',
  name: 'bench-swipe',
  source: 'macro',
  gestures: [
    { kind: 'swipe', points: [{ nx: 0.5, ny: 0.8, t: 0 }, { nx: 0.5, ny: 0.22, t: 420 }], durationMs: 420, deviation: 0 },
    { kind: 'tap', points: [{ nx: 0.25, ny: 0.5, t: 0 }], durationMs: 60, deviation: 0 },
  ],
  gapsMs: [[1000, 1000]],
  recordedFrom: { deviceKey: 'bench:1', videoW: 720, videoH: 1280 },
};
const options = { human: true, intervalMs: [3000, 3000], maxRounds: 9999, longPause: false, wakeScreen: true, openApp: '' };

await withConsole({ name: 'gesture-host-sync', boxes: 10, perBox: 20, screen: '720x1280' }, async ({ devices, page, cpu }) => {
  const before = cpu();
  const started = await page(
    `const t = performance.now();
     await G.host.start({ devices: arguments[0], macro: arguments[1], options: arguments[2], concurrency: 10, staggerMaxMs: 1 });
     return performance.now() - t;`,
    devices,
    macro,
    options,
  );
  const after = cpu();
  console.log(
    `start of ${devices.length} devices (300 rounds each planned, sent and taken in): ${started.toFixed(0)} ms; CPU s: web process ${(after.web - before.web).toFixed(2)}, console ${(after.console - before.console).toFixed(2)}`,
  );
  await sleep(3000);

  // The page's own poll keeps running beside the measured syncs.
  const walls = [];
  let bytes = 0;
  let parts = null;
  for (let i = 0; i < SYNCS; i += 1) {
    const r = await page(
      `const t = performance.now();
       await G.host.sync();
       const wall = performance.now() - t;
       const status = await window.__VORNALE__.core.invoke('gesture_run_status', { runId: G.host.state.runId });
       const one = status[0].devices[0];
       const parts = Object.fromEntries(Object.entries(one).map(([k, v]) => [k, JSON.stringify(v).length]));
       return { wall, parts, bytes: new TextEncoder().encode(JSON.stringify(status)).length };`,
    );
    walls.push(r.wall);
    bytes = Math.max(bytes, r.bytes);
    parts = r.parts;
    await sleep(1000);
  }
  console.log(`sync (status read, rows, no top-up due): wall p50 ${pct(walls, 0.5).toFixed(1)} p99 ${pct(walls, 0.99).toFixed(1)} ms over ${walls.length}; status reply ${bytes} bytes`);
  console.log('one device in the status reply, bytes per field:', JSON.stringify(parts));
  await page(`await G.host.stop();`);
});
