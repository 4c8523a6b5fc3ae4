// The page's side of a console gesture loop with 200 devices on 10 boxes: main-thread time of one sync (the 1 s
// status read, the rows updated, top-ups planned and sent), run by hand:
//   cd console/ui && npx vitest bench --run bench/hostSync.bench.ts
// The console is a stand-in that answers as the real one does, with the bridge's work on the page's thread
// modelled: the status reply is parsed from its JSON text (200 devices with their next five rounds each, the
// console's shape), the supply's and the start's arguments are serialised as the page script does (the arguments,
// then the message that carries them). Three kinds: steady (no device needs rounds), 10 devices low, all 200 low
// (devices started together run low together; one sync feeds a bounded share of them). Goal: ≤ 16 ms per sync.
// bench/gesture_host_sync.mjs gives the real console's reply size and the start's cost.
import { bench, describe } from 'vitest';
import { installShell } from '../src/test/fakeShell';
import { setLoopClock } from '../src/api/box/loopClock';
import { createHostLoop } from '../src/store/modules/gestures/gestureLoopHost';
import { hostRound, normaliseOptions } from '../src/store/modules/gestures/roundPlan';
import type { Macro } from '../src/store/modules/gestures/gestureMacro';

const macro: Macro = {
  id: 'm1',
  name: 'hc-swipe',
  source: 'macro',
  gestures: [
    { kind: 'swipe', points: [{ nx: 0.5, ny: 0.8, t: 0 }, { nx: 0.5, ny: 0.22, t: 420 }], durationMs: 420, deviation: 0 },
    { kind: 'tap', points: [{ nx: 0.25, ny: 0.5, t: 0 }], durationMs: 60, deviation: 0 },
  ],
  gapsMs: [[1000, 1000]],
};
// No round limit: every top-up is a full one (270 rounds), however long the bench runs.
const options = { human: true, intervalMs: [3000, 3000], maxRounds: 0, longPause: false, wakeScreen: true, openApp: '' };
const devices = Array.from({ length: 200 }, (_, i) => ({ hostIp: `127.0.0.${2 + Math.floor(i / 20)}`, machine: `d${i}`, label: `d${i}` }));
const next = Array.from({ length: 5 }, (_, i) => hostRound(macro, normaliseOptions(options), i + 1));

// The status text with `low` devices (from `offset`) at 30 rounds left, the others at 300.
function statusText(low: number, offset: number): string {
  const lowSet = new Set(Array.from({ length: low }, (_, i) => (offset + i) % devices.length));
  return JSON.stringify([
    {
      id: 'grun_1',
      macroName: macro.name,
      phase: 'running',
      total: devices.length,
      done: 0,
      message: '',
      logs: Array.from({ length: 40 }, (_, i) => `[10:00:${String(i).padStart(2, '0')}] d${i} 第 3 轮完成`),
      startedAtMs: 1_700_000_000_000,
      finishedAtMs: null,
      devices: devices.map((d, i) => ({
        machine: d.machine,
        hostIp: d.hostIp,
        remaining: lowSet.has(i) ? 30 : 300,
        nextInMs: 2500,
        nextRounds: next,
        phase: i < 10 ? 'running' : 'queued',
        label: d.label,
        round: 3,
        fails: 0,
        lastSample: 'swipe 430ms · 间隔 3000ms',
        message: '',
      })),
    },
  ]);
}

const texts = {
  steady: [statusText(0, 0)],
  ten: Array.from({ length: 20 }, (_, k) => statusText(10, 10 * k)),
  all: [statusText(200, 0)],
};
let current: string[] = texts.steady;
let turn = 0;

const sent = (cmd: string, args: unknown) => JSON.stringify({ cmd, body: JSON.stringify(args) }).length;
let supplied = 0;
const answer = (cmd: string, args: Record<string, unknown>): unknown => {
  if (cmd === 'gesture_run_start') return sent(cmd, args) > 0 ? 'grun_1' : '';
  if (cmd === 'gesture_run_status') return JSON.parse(current[turn++ % current.length]);
  if (cmd === 'gesture_run_supply') {
    sent(cmd, args);
    const added = (args.items as { rounds: unknown[] }[]).reduce((s, i) => s + i.rounds.length, 0);
    supplied = Math.max(supplied, added);
    return added;
  }
  return null;
};
// A plain function in place of the test shell's recording one, which would keep every call's arguments and answer
// alive and so make the bench collect garbage the page never has.
installShell(answer);
(window as unknown as { __VORNALE__: { core: { invoke: unknown } } }).__VORNALE__.core.invoke = async (cmd: string, args: Record<string, unknown> = {}) => answer(cmd, args);
// The bench calls every sync itself: no poll of the host's own.
setLoopClock({ now: () => Date.now(), sleep: async () => undefined, every: () => () => undefined });
const host = createHostLoop();
const started = performance.now();
await host.start({ devices, macro, options, concurrency: 10, staggerMaxMs: 1 });
console.log(`start with 200 devices (300 rounds each planned and serialised): ${(performance.now() - started).toFixed(0)} ms; status text ${texts.steady[0].length} bytes`);

const syncWith = (t: string[]) => async () => {
  current = t;
  await host.sync();
};

// Beside the wall-clock figures of the bench (which a loaded machine stretches), the CPU time of each sync: this
// process's user + system time, garbage collection included.
const pct = (v: number[], p: number) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(p * v.length))];
for (const [kind, t] of Object.entries(texts)) {
  const cpu: number[] = [];
  const wall: number[] = [];
  for (let i = 0; i < 100; i += 1) {
    const c = process.cpuUsage();
    const w = performance.now();
    await syncWith(t)();
    wall.push(performance.now() - w);
    const d = process.cpuUsage(c);
    cpu.push((d.user + d.system) / 1000);
  }
  const mean = (v: number[]) => v.reduce((a, b) => a + b, 0) / v.length;
  console.log(`${kind}: cpu ms per sync mean ${mean(cpu).toFixed(1)} p50 ${pct(cpu, 0.5).toFixed(1)} p99 ${pct(cpu, 0.99).toFixed(1)}; wall p50 ${pct(wall, 0.5).toFixed(1)} p99 ${pct(wall, 0.99).toFixed(1)}`);
}

describe('console loop follow-up, 200 devices', () => {
  bench('sync, steady', syncWith(texts.steady), { time: 2000 });
  bench('sync, 10 devices topped up', syncWith(texts.ten), { time: 2000 });
  bench('sync, 200 devices topped up', syncWith(texts.all), {
    time: 2000,
    teardown: () => console.log(`most rounds sent by one sync: ${supplied}`),
  });
});
