// A stand-in for the gesture loop client until the page-side loop planner exists: it attaches to a run of the
// console's gesture engine, mirrors its state once a second, and forwards pause, resume and stop.
import { reactive } from 'vue';
import { invoke, isDesktop } from '../../../api/desktop';
import { realSpan } from '../../../api/box/clock';

export interface LoopRow {
  machine: string;
  label: string;
  phase: string;
  round: number;
  fails: number;
  nextInMs: number;
}

interface RunStatus {
  id: string;
  macroName: string;
  phase: string;
  message?: string;
  devices?: { machine: string; label?: string; phase: string; round: number; fails: number; nextInMs: number }[];
}

export const POLL_MS = 1000;
const ENDED = new Set(['stopped', 'failed', 'interrupted']);

export const gestureLoopHost = reactive({
  runId: '' as string,
  useHost: false,
  phase: 'idle' as string,
  rows: [] as LoopRow[],
  message: '',
  plan: { maxRounds: 0, resumedFrom: null as string | null },
});

let timer: ReturnType<typeof setInterval> | null = null;

function apply(s: RunStatus): void {
  gestureLoopHost.phase = s.phase;
  gestureLoopHost.message = s.message ?? '';
  gestureLoopHost.rows = (s.devices ?? []).map((d) => ({ machine: d.machine, label: d.label ?? '', phase: d.phase, round: d.round, fails: d.fails, nextInMs: d.nextInMs }));
  if (ENDED.has(s.phase)) detach();
}

export async function syncOnce(): Promise<void> {
  if (!gestureLoopHost.runId) return;
  const list = await invoke<RunStatus[]>('gesture_run_status', { runId: gestureLoopHost.runId });
  const s = list?.[0];
  if (s) apply(s);
}

export function attachRun(runId: string, plan: { maxRounds?: number; resumedFrom?: string | null } = {}): void {
  detach();
  Object.assign(gestureLoopHost, { runId, useHost: true, phase: 'preparing', rows: [], message: '', plan: { maxRounds: plan.maxRounds ?? 0, resumedFrom: plan.resumedFrom ?? null } });
  timer = setInterval(() => void syncOnce().catch(() => undefined), realSpan(POLL_MS));
  void syncOnce().catch(() => undefined);
}

export function detach(): void {
  if (timer) clearInterval(timer);
  timer = null;
  gestureLoopHost.useHost = false;
}

// The console's live runs: a run still going is attached again; the caller learns which.
export async function reattach(): Promise<RunStatus | null> {
  if (!isDesktop()) return null;
  const runs = (await invoke<RunStatus[]>('gesture_run_status', { runId: null })) ?? [];
  const live = runs.find((r) => ['preparing', 'running', 'paused'].includes(r.phase));
  if (!live) return null;
  attachRun(live.id);
  apply(live);
  return live;
}

const pause = (paused: boolean, machine: string | null) => invoke('gesture_run_pause', { runId: gestureLoopHost.runId, paused, machine });
export const loopControls = {
  pause: () => pause(true, null),
  resume: () => pause(false, null),
  stop: () => invoke('gesture_run_stop', { runId: gestureLoopHost.runId, machine: null }),
  paused: () => gestureLoopHost.phase === 'paused',
  pauseDevice: (m: string) => pause(true, m),
  resumeDevice: (m: string) => pause(false, m),
  stopDevice: (m: string) => invoke('gesture_run_stop', { runId: gestureLoopHost.runId, machine: m }),
};
