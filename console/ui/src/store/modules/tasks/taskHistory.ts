// The console's task history as the task center reads and writes it: one scope per account, saves in chunks,
// records cut off by a restart brought back as needing review.
import { invoke, isDesktop } from '../../../api/desktop';
import { snapshotOf, type TaskRecord } from './taskRecords';

export const SAVE_CHUNK = 500;
export const FIRST_PAGE = 100;
export const OPEN_PAGE = 200;
export const REVIEW_STAGE = '上次执行结果待核实';
export const REVIEW_MESSAGE = '连接已恢复，原操作可能仍在盒子上执行。请先核对设备或产物，避免重复提交。';

export interface HistoryQuery {
  type?: string;
  status?: string;
  keyword?: string;
  hostId?: string;
  page?: number;
  pageSize?: number;
  offset?: number;
}
export interface HistoryPage {
  items: TaskRecord[];
  total: number;
  unread: number;
}

export const historyAvailable = () => isDesktop();

export const listHistory = (scope: string, query: HistoryQuery) => invoke<HistoryPage>('task_history_list', { scope, query });
export const getHistory = (scope: string, id: string) => invoke<TaskRecord | null>('task_history_get', { scope, id });
export const saveHistory = (scope: string, tasks: Record<string, unknown>[]) => invoke<unknown>('task_history_save', { scope, tasks });
export const markHistoryRead = (scope: string, readAt: number) => invoke<unknown>('task_history_mark_read', { scope, readAt });

// A record read back from the history: work that was under way when the page went is flagged for review.
export function restoredRecord(item: TaskRecord): TaskRecord {
  if (item.status !== 'running' && item.status !== 'paused') return { ...item };
  const { readAt: _read, ...rest } = item;
  return { ...rest, status: 'needs-review', stage: REVIEW_STAGE, message: REVIEW_MESSAGE, cancellable: false };
}

// The snapshots whose text changed since they were last saved, with their texts.
export function changedSnapshots(tasks: TaskRecord[], saved: Map<string, string>): { id: string; text: string; snapshot: Record<string, unknown> }[] {
  const out = [];
  for (const t of tasks) {
    if (t.type === 'gesture-loop') continue;
    const snapshot = snapshotOf(t);
    const text = JSON.stringify(snapshot);
    if (saved.get(t.id) !== text) out.push({ id: t.id, text, snapshot });
  }
  return out;
}
