// Task and row records of long-running work: kinds, statuses, row aggregation, the persisted snapshot and the
// URL scrubbing every saved or copied text goes through.
import type { Strength } from '../gestures/roundPlan';

export interface InterruptedDevice {
  machine: string;
  hostIp: string;
  label: string;
  rounds: number;
}

export type TaskStatus = 'running' | 'paused' | 'success' | 'partial' | 'failed' | 'cancelled' | 'interrupted' | 'needs-review';
export type RowStatus = 'queued' | 'running' | 'paused' | 'success' | 'failed' | 'cancelled' | 'fallback' | 'needs-review';

export interface TaskRow {
  key: string;
  label: string;
  sub?: string;
  hostId?: string;
  hostName?: string;
  containerId?: string;
  stage?: string;
  percent: number;
  status: RowStatus;
  note?: string;
  result?: string;
  bytes?: number;
  resumed?: boolean;
  speedBps?: number;
}

// A gesture batch as it was last seen: its plan and each device's rounds (earlier batches' counts included), so
// that a batch that has ended still shows what it ran.
export interface GestureBatchDevice {
  machine: string;
  label: string;
  phase: string;
  rounds: number;
  fails: number;
  lastSample?: string;
}

export interface GestureBatchPlan {
  intervalMs: [number, number] | null;
  maxRounds: number;
  longPause: boolean;
  strength: Strength | null;
  resumedFrom: string | null;
}

export interface GestureBatch {
  plan: GestureBatchPlan | null;
  devices: GestureBatchDevice[];
}

export interface GesturePart {
  runId?: string;
  macroName: string;
  maxRounds: number;
  resumedFrom?: string | null;
  interrupted?: { rounds: number; devices: number; optionsJson: string; startedAt: number; machines?: InterruptedDevice[] };
  batch?: GestureBatch;
}

export interface TaskRecord {
  id: string;
  type: string;
  title: string;
  target: string;
  hostId?: string;
  hostName?: string;
  status: TaskStatus;
  percent: number;
  stage: string;
  message?: string;
  startTime: number;
  endTime?: number;
  readAt?: number;
  archivedAt?: number;
  warnings?: string[];
  rows?: TaskRow[];
  cancellable?: boolean;
  gesture?: GesturePart;
}

export const TASK_KINDS: Record<string, string> = {
  'pull-image': '拉取镜像',
  'create-cloud': '创建云机',
  'delete-cloud': '删除云机',
  'copy-cloud': '复制云机',
  'switch-image': '更换镜像',
  'switch-image-batch': '批量换镜像',
  'box-upgrade': '升级 SDK',
  'backup-cloud': '云机备份',
  'backup-app': '应用备份',
  'restore-app': '应用还原',
  'download-backup': '下载备份',
  'gesture-loop': '手势循环',
};

export const TASK_STATUSES: Record<TaskStatus, string> = {
  running: '进行中',
  paused: '已暂停',
  success: '成功',
  partial: '部分成功',
  failed: '失败',
  cancelled: '已取消',
  interrupted: '已中断',
  'needs-review': '待核实',
};

export const ROW_STATUSES: Record<RowStatus, string> = {
  queued: '等待中',
  running: '进行中',
  paused: '已暂停',
  success: '成功',
  failed: '失败',
  cancelled: '未执行 / 已取消',
  fallback: '成功（已回退）',
  'needs-review': '待确认',
};

const FINISHED = new Set<string>(['success', 'partial', 'failed', 'cancelled']);
export const isFinished = (t: Pick<TaskRecord, 'status'>) => FINISHED.has(t.status);
// Finished, or waiting for the user: these count as unread and can be marked read.
export const isReadable = (t: Pick<TaskRecord, 'status'>) => isFinished(t) || t.status === 'needs-review' || t.status === 'interrupted';

export function tagType(status: string): 'success' | 'danger' | 'warning' | 'primary' | 'info' {
  if (status === 'success' || status === 'fallback') return 'success';
  if (status === 'failed') return 'danger';
  if (['partial', 'paused', 'interrupted', 'needs-review'].includes(status)) return 'warning';
  if (status === 'running') return 'primary';
  return 'info';
}

const PREPARING_KINDS = new Set(['delete-cloud', 'create-cloud', 'switch-image', 'switch-image-batch', 'box-upgrade']);

export function newTaskId(kind: string, at: number, random = Math.random()): string {
  const tail = random.toString(36).slice(2, 6).padEnd(4, '0');
  return `${kind}-${at.toString(36)}-${tail}`;
}

export function newTask(kind: string, fields: Partial<TaskRecord> & { title: string }, at: number): TaskRecord {
  return {
    id: newTaskId(kind, at),
    type: kind,
    target: '',
    status: 'running',
    percent: 0,
    stage: PREPARING_KINDS.has(kind) ? '准备中' : '下载中',
    startTime: at,
    ...fields,
  };
}

// The finishing patch of a task whose rows are all decided, or null while some row is queued or running.
export function aggregateRows(rows: TaskRow[], at: number): Partial<TaskRecord> {
  const percent = rows.length ? Math.round(rows.reduce((s, r) => s + (Number(r.percent) || 0), 0) / rows.length) : 0;
  const patch: Partial<TaskRecord> = { percent };
  const running = rows.find((r) => r.status === 'running');
  if (running?.stage) patch.stage = running.stage;
  if (rows.some((r) => r.status === 'queued' || r.status === 'running')) return patch;
  const n = (...s: RowStatus[]) => rows.filter((r) => s.includes(r.status)).length;
  const ok = n('success', 'fallback');
  const failed = n('failed');
  const review = n('needs-review');
  const cancelled = n('cancelled');
  const fallback = n('fallback');
  const counts = [
    ok && `成功 ${ok}`,
    failed && `失败 ${failed}`,
    review && `待确认 ${review}`,
    cancelled && `已取消 ${cancelled}`,
    fallback && `回退 ${fallback}`,
  ].filter(Boolean).join(' · ');
  const note = rows.find((r) => r.status === 'failed' && r.note)?.note || rows.find((r) => r.status === 'needs-review' && r.note)?.note || '';
  let status: TaskStatus = 'success';
  if (failed > 0) status = ok > 0 ? 'partial' : 'failed';
  else if (review > 0) status = 'needs-review';
  else if (cancelled > 0) status = ok > 0 ? 'partial' : 'cancelled';
  return { status, stage: '完成', percent: 100, message: [counts, note].filter(Boolean).join('：'), endTime: at };
}

const URL_IN_TEXT = /https?:\/\/[^\s)）]+/g;

// Every URL loses its user, password, query and fragment; one that does not parse becomes a marker.
export function scrubUrls(text: string): string;
export function scrubUrls(text: string | undefined): string | undefined;
export function scrubUrls(text: string | undefined): string | undefined {
  if (typeof text !== 'string') return text;
  return text.replace(URL_IN_TEXT, (m) => {
    try {
      const u = new URL(m);
      u.username = '';
      u.password = '';
      u.search = '';
      u.hash = '';
      return u.href;
    } catch {
      return '[无效地址]';
    }
  });
}

const ROW_KEYS = ['key', 'label', 'sub', 'hostId', 'hostName', 'containerId', 'stage', 'percent', 'status', 'note', 'result', 'bytes', 'resumed'] as const;
const TASK_KEYS = ['id', 'type', 'title', 'target', 'hostId', 'hostName', 'status', 'percent', 'stage', 'message', 'startTime', 'endTime', 'readAt', 'archivedAt', 'warnings', 'rows'] as const;
const pick = <T extends object>(o: T, keys: readonly string[]) => {
  const out: Record<string, unknown> = {};
  for (const k of keys) if ((o as Record<string, unknown>)[k] !== undefined) out[k] = (o as Record<string, unknown>)[k];
  return out;
};

// What the history keeps of a task.
export function snapshotOf(t: TaskRecord): Record<string, unknown> {
  const s = pick(t, TASK_KEYS);
  for (const k of ['title', 'target', 'message'] as const) if (typeof s[k] === 'string') s[k] = scrubUrls(s[k] as string);
  if (t.warnings) s.warnings = t.warnings.map((w) => scrubUrls(w));
  if (t.rows)
    s.rows = t.rows.map((r) => {
      const row = pick(r, ROW_KEYS);
      for (const k of ['label', 'sub', 'note', 'result'] as const) if (typeof row[k] === 'string') row[k] = scrubUrls(row[k] as string);
      return row;
    });
  return s;
}

const TIME = new Intl.DateTimeFormat('zh-CN', { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
export const formatTime = (ms: number | undefined) => (ms ? TIME.format(new Date(ms)) : '—');

export const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
