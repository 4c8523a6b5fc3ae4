// The console runs the loop; the page plans its rounds and keeps it fed while open. One client per page: it
// starts a run, mirrors its status once a second, tops devices up before they run dry and forwards controls.
import { reactive } from 'vue';
import { invoke } from '../../../api/desktop';
import { errorMessage } from '../../../api/errors';
import { loopClock } from './loopClock';
import { pushLog } from './loopLog';
import { decodePayload, encodePayload, hostRound, normaliseOptions, type LoopOptions, type PlannedRound } from './roundPlan';
import { emptyView, isLive, NO_TARGETS, queuedRow, type LoopDevice, type LoopView } from './loopView';
import type { Macro } from './gestureMacro';

export const POLL_MS = 1000;
const AHEAD_MAX = 300;
const TOP_UP_AT = 30;
const LOG_LIMIT = 300;
export const NO_GESTURES = '没有可用的手势';

export interface HostStart {
  devices: LoopDevice[];
  macro: Macro;
  options: Partial<LoopOptions>;
  concurrency: number;
  staggerMaxMs?: number;
  baselines?: Record<string, number>;
  resumedFrom?: string | null;
}

export interface StatusDevice {
  machine: string;
  label?: string;
  hostIp?: string;
  phase: string;
  round: number;
  fails: number;
  nextInMs: number;
  lastSample?: string;
  message?: string;
  remaining?: number;
  nextRounds?: unknown[];
}

export interface StatusEntry {
  id: string;
  macroName: string;
  payloadJson?: string;
  phase: string;
  total?: number;
  done?: number;
  message?: string;
  logs?: string[];
  startedAtMs?: number;
  finishedAtMs?: number | null;
  devices?: StatusDevice[];
}

interface HostPlan {
  macro: Macro;
  options: LoopOptions;
  baselines: Record<string, number>;
  resumedFrom: string | null;
}

const ENDED = (phase: string) => phase === 'stopped' || phase === 'failed' || phase === 'interrupted';

export function createHostLoop() {
  const state = reactive({ ...emptyView(), useHost: false, runId: '' });
  let plan: HostPlan | null = null;
  let generated = new Map<string, number>();
  let stopPolling: (() => void) | null = null;
  let syncing = false;
  const log = (t: string) => pushLog(state.logs, t, LOG_LIMIT);

  // Rounds a device may still be given: at most 300 ahead, never past the round limit.
  function budget(machine: string, remaining: number): number {
    const ahead = AHEAD_MAX - remaining;
    const max = plan!.options.maxRounds;
    const left = max > 0 ? Math.min(ahead, max - (generated.get(machine) ?? 0)) : ahead;
    return Math.max(0, left);
  }

  function nextBatch(machine: string, remaining: number): PlannedRound[] {
    const n = budget(machine, remaining);
    const from = generated.get(machine) ?? 0;
    const rounds = Array.from({ length: n }, (_, i) => hostRound(plan!.macro, plan!.options, from + i + 1));
    generated.set(machine, from + n);
    return rounds;
  }

  function poll(): void {
    stopPolling?.();
    stopPolling = loopClock().every(POLL_MS, () => void sync());
  }

  function endPolling(): void {
    stopPolling?.();
    stopPolling = null;
  }

  async function start(o: HostStart): Promise<string> {
    const options = normaliseOptions(o.options);
    if (!o.devices.length) throw new Error(NO_TARGETS);
    if (!o.macro?.gestures?.length) throw new Error(NO_GESTURES);
    // A new run replaces whatever this client followed before; its id is set only once the console answers.
    clearState();
    const baselines: Record<string, number> = {};
    for (const [k, v] of Object.entries(o.baselines ?? {})) baselines[k] = Math.max(0, Number(v) || 0);
    plan = { macro: o.macro, options, baselines, resumedFrom: o.resumedFrom ?? null };
    generated = new Map(o.devices.map((d) => [d.machine, baselines[d.machine] ?? 0]));
    const runPlan = {
      macroName: o.macro.name,
      payloadJson: encodePayload(o.macro, options, baselines, o.resumedFrom),
      concurrency: o.concurrency,
      staggerMaxMs: o.staggerMaxMs ?? 12000,
      wakeScreen: options.wakeScreen,
      openApp: options.openApp,
      devices: o.devices.map((d) => ({ machine: d.machine, hostIp: d.hostIp, label: d.label || d.machine, rounds: nextBatch(d.machine, 0) })),
    };
    const runId = await invoke<string>('gesture_run_start', { plan: runPlan });
    Object.assign(state, { runId, useHost: true, phase: 'preparing', rows: o.devices.map(queuedRow), done: 0, total: o.devices.length, message: '', logs: [] });
    log(`已交给后台宿主（${o.devices.length} 台）——关掉页面/刷新都会继续跑`);
    await sync();
    if (!ENDED(state.phase)) poll();
    return runId;
  }

  function apply(s: StatusEntry): void {
    const base = plan?.baselines ?? {};
    state.phase = (s.phase as LoopView['phase']) ?? state.phase;
    state.done = s.done ?? 0;
    state.total = s.total ?? (s.devices ?? []).length;
    state.message = s.message ?? '';
    if (s.logs?.length) state.logs = [...s.logs];
    state.rows = (s.devices ?? []).map((d) => ({
      machine: d.machine,
      label: d.label || d.machine,
      phase: d.phase,
      round: (d.round || 0) + (base[d.machine] ?? 0),
      nextInMs: d.nextInMs || 0,
      lastSample: d.lastSample ?? '',
      fails: d.fails || 0,
      message: d.message ?? '',
      nextRounds: d.nextRounds ?? [],
    }));
  }

  async function topUp(s: StatusEntry): Promise<void> {
    if (!plan || !(s.phase === 'running' || s.phase === 'paused')) return;
    const items: { machine: string; rounds: PlannedRound[] }[] = [];
    for (const d of s.devices ?? []) {
      const remaining = d.remaining ?? 0;
      // A device that is stopped or failed gets no more rounds.
      if (!isLive(d.phase) && d.phase !== 'queued') continue;
      if (remaining > TOP_UP_AT) continue;
      const rounds = nextBatch(d.machine, remaining);
      if (rounds.length) items.push({ machine: d.machine, rounds });
    }
    if (!items.length) return;
    try {
      const added = await invoke<number>('gesture_run_supply', { runId: state.runId, items });
      if (added > 0) log(`补计划 ${added} 轮（${items.length} 台）`);
    } catch (e) {
      log(`补计划失败：${errorMessage(e)}`);
    }
  }

  async function sync(): Promise<void> {
    if (!state.runId || syncing) return;
    syncing = true;
    try {
      let list: StatusEntry[];
      try {
        list = (await invoke<StatusEntry[]>('gesture_run_status', { runId: state.runId })) ?? [];
      } catch (e) {
        log(`状态读取失败：${errorMessage(e)}`);
        return;
      }
      const s = list[0];
      if (!s) return;
      apply(s);
      await topUp(s);
      if (ENDED(s.phase)) endPolling();
    } finally {
      syncing = false;
    }
  }

  function clearState(): void {
    endPolling();
    plan = null;
    generated = new Map();
    Object.assign(state, { ...emptyView(), useHost: false, runId: '' });
  }

  async function clear(): Promise<void> {
    const runId = state.runId;
    endPolling();
    if (runId) await invoke('gesture_run_remove', { runId }).catch(() => undefined);
    clearState();
  }

  // Takes over a run found in the console: rounds generated so far count its baselines, the rounds it has run
  // and those still queued, so that topping up never passes the round limit.
  function reattach(s: StatusEntry): boolean {
    const payload = decodePayload(s.payloadJson);
    if (!payload) return false;
    endPolling();
    plan = { macro: payload.macro, options: payload.options, baselines: payload.baselines, resumedFrom: payload.resumedFrom ?? null };
    generated = new Map((s.devices ?? []).map((d) => [d.machine, (payload.baselines[d.machine] ?? 0) + (d.round || 0) + (d.remaining ?? 0)]));
    Object.assign(state, { runId: s.id, useHost: true, logs: [] });
    apply(s);
    const first = state.rows[0];
    log(`已重新挂上后台宿主（${state.rows.length} 台，第 ${first?.round ?? 0} 轮起继续补水）`);
    if (!ENDED(s.phase)) poll();
    return true;
  }

  const pauseRun = (paused: boolean, machine: string | null) => invoke('gesture_run_pause', { runId: state.runId, paused, machine });

  return {
    state,
    start,
    sync,
    clear,
    reattach,
    detach: clearState,
    pause: () => pauseRun(true, null),
    resume: () => pauseRun(false, null),
    async stop() {
      await invoke('gesture_run_stop', { runId: state.runId, machine: null });
      await sync();
    },
    pauseDevice: (m: string) => pauseRun(true, m),
    resumeDevice: (m: string) => pauseRun(false, m),
    stopDevice: (m: string) => invoke('gesture_run_stop', { runId: state.runId, machine: m }),
    active: () => state.useHost && isLive(state.phase),
    planSummary() {
      if (!plan) return null;
      const o = plan.options;
      return {
        macroName: plan.macro.name,
        intervalMs: o.intervalMs,
        maxRounds: o.maxRounds,
        longPause: o.longPause,
        strength: o.human ? o.strength : null,
        wakeScreen: o.wakeScreen,
        openApp: o.openApp,
        resumedFrom: plan.resumedFrom,
      };
    },
  };
}

export const gestureLoopHost = createHostLoop();
