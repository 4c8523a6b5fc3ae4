// Gesture loops as task-center records: one live task follows the loop client; a loop cut off by a restart
// shows as interrupted until continued or dismissed, and then as stopped (cancelled), never as a success: its
// rounds were cut short. These records are never saved to the history.
import { ref, watch } from 'vue';
import { invoke } from '../../../api/desktop';
import { errorMessage } from '../../../api/errors';
import { now } from '../../../api/box/clock';
import { isDesktop } from '../../../api/desktop';
import { gestureLoopHost as host, type StatusEntry } from '../gestures/gestureLoopHost';
import { decodePayload, type LoopOptions } from '../gestures/roundPlan';
import type { GestureBatch, GestureBatchDevice, GestureBatchPlan, TaskRecord } from './taskRecords';
import type { TaskCenterStore } from './taskCenter';

export const liveGestureTaskId = ref('');

const loopControls = {
  pause: () => host.pause(),
  resume: () => host.resume(),
  stop: () => host.stop(),
  paused: () => host.state.phase === 'paused',
  pauseDevice: (m: string) => host.pauseDevice(m),
  resumeDevice: (m: string) => host.resumeDevice(m),
  stopDevice: (m: string) => host.stopDevice(m),
};

// The console's live run, attached again: true when one was found and taken over.
async function reattachLiveRun(): Promise<StatusEntry | null> {
  if (!isDesktop()) return null;
  const runs = (await invoke<StatusEntry[]>('gesture_run_status', { runId: null })) ?? [];
  const live = runs.find((r) => ['preparing', 'running', 'paused'].includes(r.phase));
  return live && host.reattach(live) ? live : null;
}

interface HistoryRun {
  id: string;
  gestureName: string;
  status: string;
  // Local time as the console stores it, "YYYY-MM-DD HH:MM:SS".
  startedAt: string;
  optionsJson: string;
  devices?: { machine: string; hostIp: string; label?: string; status?: string; rounds: number; fails?: number }[];
}

const planOf = (o: LoopOptions, resumedFrom: string | null | undefined): GestureBatchPlan => ({
  intervalMs: o.intervalMs,
  maxRounds: o.maxRounds,
  longPause: o.longPause,
  strength: o.human ? o.strength : null,
  resumedFrom: resumedFrom ?? null,
});

export function planOfPayload(json: string | null | undefined): GestureBatchPlan | null {
  const p = decodePayload(json);
  return p ? planOf(p.options, p.resumedFrom) : null;
}

// The plan of the batch the loop client follows, or null when it follows none.
export function hostPlan(): GestureBatchPlan | null {
  const p = host.planSummary();
  return p && { intervalMs: p.intervalMs, maxRounds: p.maxRounds, longPause: p.longPause, strength: p.strength, resumedFrom: p.resumedFrom };
}

// The batch the loop client follows, as it stands now.
function hostBatch(): GestureBatch {
  return {
    plan: hostPlan(),
    devices: host.state.rows.map((r) => ({ machine: r.machine, label: r.label || r.machine, phase: r.phase, rounds: r.round || 0, fails: r.fails || 0, lastSample: r.lastSample })),
  };
}

// What a gesture task's batch ran, for a task the loop client no longer follows: kept from its last sight of the
// run, else read from the interrupted run's stored record.
export function gestureBatchOf(t: TaskRecord): GestureBatch | null {
  if (t.gesture?.batch) return t.gesture.batch;
  const info = t.gesture?.interrupted;
  if (!info) return null;
  const devices = (info.machines ?? []).map((m) => ({ machine: m.machine, label: m.label || m.machine, phase: 'interrupted', rounds: m.rounds, fails: 0 }));
  return { plan: planOfPayload(info.optionsJson), devices };
}

// A stored local time in ms, or null when the text is not one.
export function storedTimeMs(text: unknown): number | null {
  const m = typeof text === 'string' ? /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})$/.exec(text.trim()) : null;
  if (!m) return null;
  const [y, mo, d, h, mi, sec] = m.slice(1).map(Number);
  const at = new Date(y, mo - 1, d, h, mi, sec);
  return at.getMonth() === mo - 1 && at.getDate() === d ? at.getTime() : null;
}

export function deriveGestureTask(store: TaskCenterStore): void {
  const id = liveGestureTaskId.value;
  const t = id ? store.find(id) : undefined;
  if (!t?.gesture) return;
  // Between runs (a new one starting, or the client let go) the client's state is not this task's batch.
  if (t.gesture.runId && t.gesture.runId !== host.state.runId) return;
  const rows = host.state.rows;
  const total = rows.reduce((s, r) => s + (r.round || 0), 0);
  const labels = rows.map((r) => r.label || r.machine);
  const target = labels.length > 3 ? `${labels.slice(0, 3).join('、')} 等 ${labels.length} 台` : labels.join('、');
  const next = rows.filter((r) => r.phase === 'running' && r.nextInMs > 0).sort((a, b) => a.nextInMs - b.nextInMs)[0];
  const cap = t.gesture.maxRounds * rows.length;
  const paused = host.state.phase === 'paused';
  const failed = rows.filter((r) => r.phase === 'failed').length;
  const name = t.gesture.macroName;
  let status = t.status;
  if (paused) status = 'paused';
  else if (t.status === 'paused') status = 'running';
  store.patchTask(id, {
    title: t.gesture.resumedFrom ? `手势循环（续跑） · ${name} ×${rows.length} 台` : `手势循环 · ${name} ×${rows.length} 台`,
    target,
    status,
    stage: paused
      ? '已暂停'
      : next
        ? `第 ${next.round} 轮 · 下次 ${(next.nextInMs / 1000).toFixed(1)}s`
        : rows.length
          ? `第 ${Math.max(...rows.map((r) => r.round || 0))} 轮`
          : '准备中',
    percent: cap > 0 ? Math.min(99, Math.round((total / cap) * 100)) : 0,
    message: failed ? `失败 ${failed} 台` : total > 0 ? `累计 ${total} 轮` : '',
    // Kept as the batch last stood, for when the client no longer follows it.
    ...(rows.length ? { gesture: { ...t.gesture, batch: hostBatch() } } : {}),
  });
  if (host.state.phase === 'stopped' || host.state.phase === 'failed') finishGestureTask(store);
}

export function finishGestureTask(store: TaskCenterStore, message?: string): void {
  const id = liveGestureTaskId.value;
  if (!id) return;
  liveGestureTaskId.value = '';
  store.patchTask(id, { status: host.state.phase === 'failed' ? 'failed' : 'success', stage: '完成', percent: 100, endTime: now(), message: message || host.state.message || '' });
  store.unregisterTaskControls(id);
}

// `startedAt`: when the console began the run, for a run already under way when this page started (else now).
export function attachGestureLoop(store: TaskCenterStore, o: { macroName: string; maxRounds: number; resumedFrom?: string | null; runId?: string; startedAt?: number }): string {
  if (liveGestureTaskId.value) finishGestureTask(store, '新的一批已开跑，这条收尾');
  const t = store.createTask('gesture-loop', {
    title: `手势循环 · ${o.macroName}`,
    ...(o.startedAt ? { startTime: o.startedAt } : {}),
    stage: '准备中',
    gesture: { runId: o.runId || host.state.runId, macroName: o.macroName, maxRounds: o.maxRounds, resumedFrom: o.resumedFrom ?? null },
  });
  liveGestureTaskId.value = t.id;
  store.registerTaskControls(t.id, loopControls);
  deriveGestureTask(store);
  return t.id;
}

// Keeps the live task in step with the loop client.
export function bindGestureLoop(store: TaskCenterStore): () => void {
  return watch(
    () => [host.state.phase, host.state.message, host.state.rows.map((r) => `${r.phase}:${r.round}:${r.fails}:${r.nextInMs}`).join()],
    () => deriveGestureTask(store),
  );
}

export async function loadInterruptedGestureLoop(store: TaskCenterStore): Promise<boolean> {
  const loops = store.tasks.filter((t) => t.type === 'gesture-loop');
  if (loops.some((t) => t.status === 'running')) return false;
  if (loops.some((t) => t.status === 'interrupted')) return true;
  let runs: HistoryRun[];
  try {
    runs = (await invoke<HistoryRun[]>('gesture_run_history', { limit: 10 })) ?? [];
  } catch {
    return false;
  }
  // A run that a later run was continued from is done with, even when its dismissal did not go through.
  const continued = new Set(runs.map((r) => decodePayload(r.optionsJson)?.resumedFrom).filter((id): id is string => !!id));
  const run = runs.find((r) => r.status === 'interrupted' && !continued.has(r.id));
  if (!run) return false;
  // A continued run stores the rounds it ran itself; the rounds before it are its baselines.
  const baselines = decodePayload(run.optionsJson)?.baselines ?? {};
  const devices = (run.devices ?? []).map((d) => ({ ...d, rounds: (d.rounds || 0) + (baselines[d.machine] ?? 0) }));
  const rounds = devices.reduce((s, d) => s + d.rounds, 0);
  // Devices that were still at work when the run was cut off stand as interrupted; the others as they ended.
  const phaseOf = (status: string | undefined) => (status === 'stopped' || status === 'failed' ? status : 'interrupted');
  const batchDevices: GestureBatchDevice[] = devices.map((d) => ({ machine: d.machine, label: d.label || d.machine, phase: phaseOf(d.status), rounds: d.rounds, fails: d.fails ?? 0 }));
  // The batch's own start, not this start of the console.
  const startedAt = storedTimeMs(run.startedAt) ?? now();
  const t = store.createTask('gesture-loop', {
    title: `手势循环 · ${run.gestureName}`,
    startTime: startedAt,
    gesture: {
      runId: run.id,
      macroName: run.gestureName,
      maxRounds: 0,
      interrupted: {
        rounds,
        devices: devices.length,
        optionsJson: run.optionsJson,
        startedAt,
        machines: devices.map((d) => ({ machine: d.machine, hostIp: d.hostIp, label: d.label || d.machine, rounds: d.rounds })),
      },
      batch: { plan: planOfPayload(run.optionsJson), devices: batchDevices },
    },
  });
  store.patchTask(t.id, { status: 'interrupted', stage: '已中断（可继续）', percent: 0, message: `上次跑到 ${rounds} 轮 · ${devices.length} 台` });
  return true;
}

export async function reattachGestureLoop(store: TaskCenterStore): Promise<boolean> {
  let live;
  try {
    live = await reattachLiveRun();
  } catch {
    return false;
  }
  if (live) {
    const plan = host.planSummary();
    attachGestureLoop(store, { macroName: live.macroName, maxRounds: plan?.maxRounds ?? 0, resumedFrom: plan?.resumedFrom ?? null, runId: live.id, startedAt: live.startedAtMs });
    return true;
  }
  await loadInterruptedGestureLoop(store);
  return false;
}

export async function dismissGestureLoop(store: TaskCenterStore, id: string): Promise<void> {
  const t = store.find(id);
  const runId = t?.gesture?.runId;
  if (!runId) return;
  await invoke('gesture_run_dismiss', { runId, reason: null });
  store.patchTask(id, { status: 'cancelled', stage: '已结束', percent: 100, endTime: now() });
}

// Stored with the continued run, so its history says where the batch went on instead of "ended by hand".
export const continuedReason = (newRunId: string) => `已续跑（新批次 ${newRunId}）`;

export const allFinished = (limit: number) => `这一批的云机都已跑够 ${limit} 轮，无需续跑（只能结束）`;

export const isLiveGestureTask = (t: TaskRecord) => !!t.gesture && t.id === liveGestureTaskId.value && host.state.useHost;

// Continues an interrupted run with its gesture and rhythm: each device counts on from its stored rounds. Devices
// that already ran their round limit are left out; the old run is closed once the new one has started, so that it
// is never offered (and replayed) again.
export async function continueGestureLoop(store: TaskCenterStore, id: string): Promise<string> {
  const t = store.find(id);
  const info = t?.gesture?.interrupted;
  const payload = decodePayload(info?.optionsJson);
  if (!t?.gesture || !info || !payload) throw new Error('这一批没有续跑凭据：只能结束');
  const limit = payload.options.maxRounds;
  if (!info.machines?.length) throw new Error('这条记录里没有目标云机');
  const machines = info.machines.filter((m) => limit <= 0 || m.rounds < limit);
  if (!machines.length) throw new Error(allFinished(limit));
  const oldRunId = t.gesture.runId;
  const baselines = Object.fromEntries(machines.map((m) => [m.machine, m.rounds]));
  const runId = await host.start({
    devices: machines.map((m) => ({ machine: m.machine, hostIp: m.hostIp, label: m.label || m.machine })),
    macro: payload.macro,
    options: payload.options,
    // The earlier batch's concurrency is not kept: every device of the batch runs at once, up to the dialog's 10.
    concurrency: Math.min(10, machines.length),
    baselines,
    resumedFrom: oldRunId,
  });
  try {
    await invoke('gesture_run_dismiss', { runId: oldRunId, reason: continuedReason(runId) });
  } catch (e) {
    // The new run names the old one as resumed from, so the old one is not offered again at the next start.
    console.warn(`Could not close the continued gesture run ${oldRunId}: ${errorMessage(e)}`);
  }
  store.patchTask(id, { status: 'cancelled', stage: '已续跑', percent: 100, endTime: now() });
  attachGestureLoop(store, { macroName: payload.macro.name, maxRounds: limit, resumedFrom: oldRunId, runId });
  return `已续跑（沿用计数）：${machines.length} 台，从已有轮数接着算`;
}
