// Many page-side loops at once: a few workers take the instances one after another, started a random stagger
// apart; the batch stops when most instances have failed. Runs only while the page lives.
import { reactive } from 'vue';
import { loopClock } from '../../../api/box/loopClock';
import { pushLog } from './loopLog';
import { uniform } from './random';
import { DeviceLoopRunner } from './deviceLoopRunner';
import { emptyView, isLive, NO_TARGETS, queuedRow, type LoopDevice, type LoopView } from './loopView';
import type { LoopOptions } from './roundPlan';
import type { Macro } from './gestureMacro';

const TICK_MS = 250;
const LOG_LIMIT = 300;
const DEFAULT_STAGGER_MS = 12000;
const FAIL_SHARE = 0.8;

export interface LocalStart {
  devices: LoopDevice[];
  macro: Macro;
  options: Partial<LoopOptions>;
  concurrency?: number;
  staggerMaxMs?: number;
}

export function createLocalLoop() {
  const view = reactive<LoopView>(emptyView());
  let runners = new Map<string, DeviceLoopRunner>();
  let generation = 0;
  let stopped = false;
  let paused = false;
  let stopTicker: (() => void) | null = null;
  const log = (t: string) => pushLog(view.logs, t, LOG_LIMIT);

  function copyRows(): void {
    for (const row of view.rows) {
      const r = runners.get(row.machine);
      if (!r) continue;
      const v = r.view;
      if (v.phase !== 'idle') row.phase = v.phase;
      Object.assign(row, { round: v.round, nextInMs: v.nextInMs, lastSample: v.lastSample, fails: v.fails, message: v.message });
    }
    view.done = view.rows.filter((r) => r.phase === 'stopped' || r.phase === 'failed').length;
    if (isLive(view.phase)) view.phase = paused ? 'paused' : 'running';
  }

  function summary(): string {
    const failed = view.rows.filter((r) => r.phase === 'failed').length;
    const rounds = view.rows.reduce((s, r) => s + r.round, 0);
    const ok = view.rows.length - failed;
    return failed ? `已结束：${ok} 台正常 · ${failed} 台失败 · 共 ${rounds} 轮` : `已结束：${view.rows.length} 台 · 共 ${rounds} 轮`;
  }

  // At the batch's end: a device it never started reads as stopped, not as still waiting its turn.
  function endTicker(): void {
    stopTicker?.();
    stopTicker = null;
    for (const row of view.rows) if (row.phase === 'queued' && runners.get(row.machine)?.view.phase === 'idle') row.phase = 'stopped';
    copyRows();
  }

  const mostFailed = () => {
    const ended = view.rows.filter((r) => r.phase === 'failed').length;
    return ended > 0 && ended >= FAIL_SHARE * view.rows.length;
  };

  async function stopAll(): Promise<void> {
    stopped = true;
    paused = false;
    await Promise.all([...runners.values()].map((r) => r.stop()));
  }

  async function start(o: LocalStart): Promise<void> {
    if (isLive(view.phase)) throw new Error('上一批手势循环还没结束，先停止');
    if (!o.devices.length) throw new Error(NO_TARGETS);
    const gen = ++generation;
    const clock = loopClock();
    stopped = false;
    paused = false;
    runners = new Map(o.devices.map((d) => [d.machine, new DeviceLoopRunner()]));
    Object.assign(view, { phase: 'preparing', rows: o.devices.map(queuedRow), done: 0, total: o.devices.length, message: '', logs: [] });
    stopTicker?.();
    stopTicker = clock.every(TICK_MS, copyRows);
    const count = o.devices.length;
    const workers = Math.max(1, Math.min(o.concurrency || Math.min(4, count), count));
    const stagger = o.staggerMaxMs || DEFAULT_STAGGER_MS;
    log(`开跑：${count} 台 · 并发 ${workers} · 手势「${o.macro.name}」`);
    let next = 0;
    let failedBatch = false;
    const current = () => !stopped && gen === generation;
    const worker = async () => {
      while (current() && next < count) {
        copyRows();
        if (mostFailed()) {
          if (!failedBatch) {
            failedBatch = true;
            log('≥80% 的台都熔断，整体停止');
            await stopAll();
          }
          return;
        }
        const i = next++;
        const d = o.devices[i];
        if (i > 0 && stagger > 200) await clock.sleep(uniform() * stagger);
        while (paused && current()) await clock.sleep(200);
        if (!current()) return;
        const runner = runners.get(d.machine)!;
        await runner.start({ ...d, macro: o.macro, options: o.options });
        copyRows();
        if (runner.view.phase === 'failed') log(`${d.label || d.machine} 已熔断：${runner.view.message}`);
      }
    };
    await Promise.all(Array.from({ length: workers }, worker));
    if (gen !== generation) return;
    endTicker();
    if (failedBatch || (mostFailed() && !stopped)) {
      view.phase = 'failed';
      view.message = '多数设备失败，已整体停止';
    } else if (!stopped) {
      view.phase = 'stopped';
      view.message = summary();
    }
  }

  async function stop(): Promise<void> {
    const wasLive = isLive(view.phase);
    await stopAll();
    if (wasLive) {
      endTicker();
      view.phase = 'stopped';
      view.message = summary();
    }
    log('已停止（各台已补安全抬手）');
  }

  function pause(): void {
    paused = true;
    for (const r of runners.values()) r.pause();
    view.phase = 'paused';
    log('已暂停（各台在当前手势跑完后停下）');
  }

  function resume(): void {
    paused = false;
    for (const r of runners.values()) r.resume();
    view.phase = 'running';
    log('已继续');
  }

  return {
    view,
    start,
    stop,
    pause,
    resume,
    pauseDevice: (m: string) => runners.get(m)?.pause(),
    resumeDevice: (m: string) => runners.get(m)?.resume(),
    stopDevice: (m: string) => runners.get(m)?.stop(),
    trial: (o: LoopDevice & { macro: Macro; options: Partial<LoopOptions> }) => new DeviceLoopRunner().trial(o),
  };
}

export const gestureLoopLocal = createLocalLoop();
