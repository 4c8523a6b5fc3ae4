// The page-side loop on one instance: prepares it (agent check, screen size, wake, app), then plays round after
// round until stopped or its limits are reached. Lives with the page.
import { reactive } from 'vue';
import { foregroundApp, agent } from '../../../api/agent/agentClient';
import { friendlyAgentError } from '../../../api/agent/agentErrors';
import { loopClock } from '../../../api/box/loopClock';
import { pushLog } from './loopLog';
import { isScreenOn, liftPointer, playGesture, preflight, readScreenSize, trialGesture, wakeDevice } from './gesturePlayer';
import { normaliseOptions, planRound, roundSummary, type LoopOptions, type PlannedRound, type Screen } from './roundPlan';
import type { Macro } from './gestureMacro';

export type RunnerPhase = 'idle' | 'preparing' | 'running' | 'paused' | 'stopped' | 'failed';

export interface RunnerTarget {
  hostIp: string;
  machine: string;
  label?: string;
}

export interface RunnerView {
  phase: RunnerPhase;
  round: number;
  nextInMs: number;
  lastSample: string;
  fails: number;
  message: string;
  playing: boolean;
  logs: string[];
}

const STEP_MS = 200;
const LOG_LIMIT = 200;
const PATH_LATE_MS = 120;
const APP_TRIES = 3;

export const ALREADY_RUNNING = '已有手势循环在运行';
export const TRIAL_WHILE_RUNNING = '循环运行中，无法试放';
const STRENGTH_NAMES = { light: '轻微', std: '标准', high: '明显' } as const;

export class DeviceLoopRunner {
  readonly view: RunnerView = reactive({ phase: 'idle', round: 0, nextInMs: 0, lastSample: '', fails: 0, message: '', playing: false, logs: [] });
  private target: RunnerTarget = { hostIp: '', machine: '' };
  private busy = false;
  private stopped = false;
  private paused = false;
  private pressed: { x: number; y: number } | null = null;
  private screen: Screen | null = null;

  setTarget(t: RunnerTarget): void {
    this.target = { ...t };
  }

  running(): boolean {
    return this.busy;
  }

  private get label(): string {
    return this.target.label || this.target.machine;
  }

  private log(text: string): void {
    pushLog(this.view.logs, text, LOG_LIMIT);
  }

  // Waits in steps, not counting while paused; false when stopped.
  private async wait(ms: number, countdown = false): Promise<boolean> {
    const clock = loopClock();
    let left = ms;
    while (left > 0) {
      if (this.stopped) return false;
      if (this.paused) {
        await clock.sleep(STEP_MS);
        continue;
      }
      if (countdown) this.view.nextInMs = left;
      const step = Math.min(STEP_MS, left);
      await clock.sleep(step);
      left -= step;
    }
    if (countdown) this.view.nextInMs = 0;
    return !this.stopped;
  }

  private async prepare(options: LoopOptions): Promise<void> {
    const { hostIp: host, machine } = this.target;
    this.view.phase = 'preparing';
    this.log(`预检 ${this.label} …`);
    await preflight(host, machine, { retries: 2, aborted: () => this.stopped, onMessage: (t) => this.log(t) });
    this.screen = await readScreenSize(host, machine);
    this.log(`物理坐标空间 ${this.screen.width}×${this.screen.height}`);
    if (options.wakeScreen && !this.stopped && !(await isScreenOn(host, machine))) {
      this.log('设备息屏，发一次电源键唤醒…');
      this.log((await wakeDevice(host, machine)) ? '已唤醒' : '唤醒失败（继续，手势在息屏下无效，后续轮次会自动重试）');
    }
    const pkg = options.openApp;
    if (!pkg || this.stopped) return;
    for (let i = 1; i <= APP_TRIES; i += 1) {
      try {
        await agent.openApp(host, machine, pkg);
        await loopClock().sleep(1200);
        const fg = await foregroundApp(host, machine);
        if (fg.includes(pkg)) {
          this.log(`已打开应用 ${pkg}`);
          return;
        }
        this.log(`前台不是 ${pkg}（当前 ${fg || '未知'}），重试 ${i}/${APP_TRIES}`);
      } catch (e) {
        this.log(`打开应用失败（${friendlyAgentError(e)}），重试 ${i}/${APP_TRIES}`);
      }
      if (!(await this.wait(800))) return;
    }
    this.log(`打开应用失败：${APP_TRIES} 次都没等到 ${pkg} 到前台（继续跑，可能点到别的界面）`);
  }

  private async playRound(r: PlannedRound): Promise<void> {
    if (!this.screen || !(await this.wait(r.hesitationMs))) return;
    const { hostIp: host, machine } = this.target;
    for (let i = 0; i < r.gestures.length && !this.stopped; i += 1) {
      const g = r.gestures[i];
      const last = g.points[g.points.length - 1];
      this.pressed = last ? { x: last.x ?? 0, y: last.y ?? 0 } : null;
      this.view.playing = true;
      let took: number;
      try {
        took = await playGesture(host, machine, g, { aborted: () => this.stopped });
      } finally {
        this.pressed = null;
        this.view.playing = false;
      }
      if (g.kind === 'path' && took > g.durationMs + PATH_LATE_MS) this.log(`手势 ${i + 1} 实际耗时 ${Math.round(took)}ms（标称 ${g.durationMs}ms，agent 排队开销）`);
      if (i < r.gapMs.length && i < r.gestures.length - 1 && !(await this.wait(r.gapMs[i]))) return;
    }
  }

  async start(o: RunnerTarget & { macro: Macro; options: Partial<LoopOptions> }): Promise<void> {
    if (this.busy) throw new Error(ALREADY_RUNNING);
    this.busy = true;
    this.setTarget(o);
    this.stopped = false;
    this.paused = false;
    this.screen = null;
    Object.assign(this.view, { phase: 'idle', round: 0, nextInMs: 0, lastSample: '', fails: 0, message: '', playing: false, logs: [] });
    const options = normaliseOptions(o.options);
    const clock = loopClock();
    try {
      await this.prepare(options);
      if (this.stopped) {
        this.view.phase = 'stopped';
        this.view.message = '已停止（预检阶段）';
        return;
      }
      this.view.phase = 'running';
      const [min, max] = options.intervalMs;
      const limit = options.maxRounds > 0 ? `上限 ${options.maxRounds} 轮` : '不限轮数';
      this.log(`开跑：${o.macro.name} · 间隔 ${min / 1000}~${max / 1000}s · ${STRENGTH_NAMES[options.strength]} 抖动 · ${limit}`);
      const began = clock.now();
      let ended = '';
      while (!this.stopped) {
        if (this.paused) {
          await clock.sleep(STEP_MS);
          continue;
        }
        if (options.maxRounds > 0 && this.view.round >= options.maxRounds) {
          this.log(`到达轮数上限 ${options.maxRounds}，结束`);
          ended = `已停止（跑完 ${this.view.round} 轮）`;
          break;
        }
        if (options.maxDurationMs > 0 && clock.now() - began >= options.maxDurationMs) {
          this.log('到达时长上限，结束');
          ended = `已停止（跑完 ${this.view.round} 轮）`;
          break;
        }
        const roundStart = clock.now();
        const r = planRound(o.macro, options, this.screen!, this.view.round + 1);
        await this.playRound(r);
        if (this.stopped) break;
        this.view.round += 1;
        this.view.lastSample = roundSummary(r);
        this.view.fails = 0;
        this.log(`第 ${this.view.round} 轮完成 · ${this.view.lastSample} · 本轮实际 ${((clock.now() - roundStart) / 1000).toFixed(1)}s`);
        if (r.longPauseMs > 0) {
          this.log(`偶发长停顿 ${(r.longPauseMs / 1000).toFixed(1)}s`);
          if (!(await this.wait(r.longPauseMs))) break;
        }
        if (!(await this.wait(Math.max(0, r.intervalMs - (clock.now() - roundStart)), true))) break;
      }
      this.view.phase = 'stopped';
      this.view.message = ended || '已停止';
    } catch (e) {
      const text = `循环中断：${friendlyAgentError(e)}`;
      this.view.fails += 1;
      this.log(text);
      this.view.phase = 'failed';
      this.view.message = text;
    } finally {
      this.view.nextInMs = 0;
      this.view.playing = false;
      this.busy = false;
      this.stopped = true;
      this.paused = false;
    }
  }

  async stop(): Promise<void> {
    if (!this.busy) return;
    this.stopped = true;
    this.paused = false;
    const p = this.pressed;
    if (p) await liftPointer(this.target.hostIp, this.target.machine, p);
  }

  pause(): void {
    if (!this.busy) return;
    this.paused = true;
    this.view.phase = 'paused';
    this.view.message = '已暂停（当前手势跑完才停）';
    this.log('已暂停');
  }

  resume(): void {
    if (!this.busy) return;
    this.paused = false;
    this.view.phase = 'running';
    this.view.message = '';
    this.log('已继续');
  }

  async trial(o: RunnerTarget & { macro: Macro; options: Partial<LoopOptions> }) {
    if (this.busy) throw new Error(TRIAL_WHILE_RUNNING);
    this.setTarget(o);
    const { hostIp: host, machine } = this.target;
    this.view.phase = 'preparing';
    this.log('试放：预检…');
    try {
      await preflight(host, machine, { retries: 2, onMessage: (t) => this.log(t) });
      const screen = await readScreenSize(host, machine);
      const g = planRound({ gestures: o.macro.gestures.slice(0, 1), gapsMs: [] }, o.options, screen, 1).gestures[0];
      if (!g) throw new Error('没有可用的手势');
      const r = await trialGesture(host, machine, g);
      this.log(`试放完成：${g.kind} 实际 ${Math.round(r.tookMs)}ms（标称 ${g.durationMs}ms）· (${r.from.x},${r.from.y}) → (${r.to.x},${r.to.y})`);
      return r;
    } finally {
      this.view.phase = 'idle';
    }
  }
}
