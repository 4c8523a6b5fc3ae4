// The console runs the loop; the page plans its rounds and keeps it fed while open. One client per page: it
// starts a run, mirrors its status once a second, tops devices up before they run dry and forwards controls.
import { markRaw, reactive, toRaw } from 'vue';
import { invoke } from '../../../api/desktop';
import { errorMessage } from '../../../api/errors';
import { loopClock } from '../../../api/box/loopClock';
import { pushLog } from './loopLog';
import { decodePayload, encodePayload, hostRounds, MIN_INTERVAL_MS, normaliseOptions, type LoopOptions, type PlannedRound } from './roundPlan';
import { emptyView, isLive, NO_TARGETS, queuedRow, type LoopDevice, type LoopRow, type LoopView } from './loopView';
import type { Macro } from './gestureMacro';

export const POLL_MS = 1000;
const AHEAD_MAX = 300;
const TOP_UP_AT = 30;
// Rounds planned and sent in one sync at most, so that devices running low together are fed over several syncs
// instead of in one long task; raised with the number of devices to stay well ahead of what they use up (a
// device runs one round per interval at most, and an interval is never below 3 s).
const SYNC_ROUNDS = 200;
const syncRounds = (devices: number) => Math.max(SYNC_ROUNDS, Math.ceil((devices * 2 * POLL_MS) / MIN_INTERVAL_MS));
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

const ROW_FIELDS = ['label', 'phase', 'round', 'nextInMs', 'lastSample', 'fails', 'message'] as const;

const sameLines = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((line, i) => line === b[i]);

function rowOf(d: StatusDevice, base: Record<string, number>): LoopRow {
  return {
    machine: d.machine,
    label: d.label || d.machine,
    phase: d.phase,
    round: (d.round || 0) + (base[d.machine] ?? 0),
    nextInMs: d.nextInMs || 0,
    lastSample: d.lastSample ?? '',
    fails: d.fails || 0,
    message: d.message ?? '',
    nextRounds: markRaw(d.nextRounds ?? []),
  };
}

const ENDED = (phase: string) => phase === 'stopped' || phase === 'failed' || phase === 'interrupted';

export function createHostLoop() {
  const state = reactive({ ...emptyView(), useHost: false, runId: '' });
  let plan: HostPlan | null = null;
  let generated = new Map<string, number>();
  // What each row's upcoming rounds were read at: its round, its queue's length and the rounds generated for it.
  // While all three stay, the front of its queue is the same and the rows keep the rounds they show.
  let shownAt = new Map<string, string>();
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

  function nextBatch(machine: string, remaining: number, most = Infinity): PlannedRound[] {
    const n = Math.min(most, budget(machine, remaining));
    const from = generated.get(machine) ?? 0;
    const rounds = hostRounds(plan!.macro, plan!.options, from + 1, n);
    generated.set(machine, from + rounds.length);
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

  // The rows follow the status once a second: while the devices stay the same, each row is updated in place and
  // only where a value changed, so that a view showing them redraws what moved and nothing else. The upcoming
  // rounds are only shown, never changed: they are kept out of deep reactivity.
  function apply(s: StatusEntry): void {
    const base = plan?.baselines ?? {};
    const devices = s.devices ?? [];
    state.phase = (s.phase as LoopView['phase']) ?? state.phase;
    state.done = s.done ?? 0;
    state.total = s.total ?? devices.length;
    state.message = s.message ?? '';
    if (s.logs?.length && !sameLines(state.logs, s.logs)) state.logs = s.logs.slice();
    const at = new Map(devices.map((d) => [d.machine, `${d.round || 0}/${d.remaining ?? 0}/${generated.get(d.machine) ?? 0}`]));
    const raw = toRaw(state.rows);
    const same = raw.length === devices.length && devices.every((d, i) => raw[i].machine === d.machine);
    if (!same) {
      state.rows = devices.map((d) => rowOf(d, base));
    } else {
      devices.forEach((d, i) => {
        const next = rowOf(d, base);
        const was = raw[i];
        const row = state.rows[i];
        for (const k of ROW_FIELDS) if (was[k] !== next[k]) (row as unknown as Record<string, unknown>)[k] = next[k];
        if (shownAt.get(d.machine) !== at.get(d.machine)) row.nextRounds = next.nextRounds;
      });
    }
    shownAt = at;
  }

  async function topUp(s: StatusEntry): Promise<void> {
    if (!plan || !(s.phase === 'running' || s.phase === 'paused')) return;
    const devices = s.devices ?? [];
    // A device that is stopped or failed gets no more rounds.
    const fed = devices.filter((d) => isLive(d.phase) || d.phase === 'queued');
    const low = fed.filter((d) => (d.remaining ?? 0) <= TOP_UP_AT && budget(d.machine, d.remaining ?? 0) > 0);
    if (!low.length) return;
    // The nearest to running dry first; when more are low than one sync feeds at once, each gets a share now and
    // the rest on later syncs (a device with 30 rounds left still has at least 90 s of them).
    low.sort((a, b) => (a.remaining ?? 0) - (b.remaining ?? 0));
    let left = syncRounds(fed.length);
    const share = Math.max(TOP_UP_AT, Math.floor(left / low.length));
    const items: { machine: string; rounds: PlannedRound[] }[] = [];
    for (const d of low) {
      if (left <= 0) break;
      const rounds = nextBatch(d.machine, d.remaining ?? 0, Math.min(share, left));
      left -= rounds.length;
      if (rounds.length) items.push({ machine: d.machine, rounds });
    }
    if (!items.length) return;
    // Rounds the console did not take are planned again (with the same indices) at a later sync; counted as
    // given, they would end a limited loop short and leave gaps in an unlimited one.
    const giveBack = () => {
      for (const i of items) generated.set(i.machine, (generated.get(i.machine) ?? 0) - i.rounds.length);
    };
    try {
      const added = await invoke<number>('gesture_run_supply', { runId: state.runId, items });
      if (added > 0) log(`补计划 ${added} 轮（${items.length} 台）`);
      else giveBack();
    } catch (e) {
      giveBack();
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
    shownAt = new Map();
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
