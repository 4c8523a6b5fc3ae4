// What the task records drawer shows of the backup and download tasks: which tasks, their labels, status and
// row texts, counts, the most frequent failure reasons, and whether failed rows may be retried.
import type { TaskRecord, TaskRow } from '../../../store/modules/tasks/taskRecords';
import { formatBarSize } from '../../../api/backup/packages';

export const RECORD_KINDS = ['backup-cloud', 'download-backup'] as const;
const KIND_TITLE: Record<string, string> = { 'backup-cloud': '备份任务', 'download-backup': '下载备份' };

export const recordTasks = (tasks: TaskRecord[]): TaskRecord[] =>
  tasks.filter((t) => (RECORD_KINDS as readonly string[]).includes(t.type)).sort((a, b) => b.startTime - a.startTime);

export const kindTitle = (t: Pick<TaskRecord, 'type'>): string => KIND_TITLE[t.type] ?? t.type;

const pad2 = (n: number) => String(n).padStart(2, '0');

export function taskLabel(t: TaskRecord): string {
  const d = new Date(t.startTime);
  const date = `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
  return `${kindTitle(t)} · ${date} ${pad2(d.getHours())}:${pad2(d.getMinutes())} · ${t.target}`;
}

const TASK_STATUS: Record<string, string> = {
  success: '完成',
  partial: '部分成功',
  cancelled: '已取消',
  'needs-review': '待核实',
  failed: '失败',
  paused: '已暂停',
  interrupted: '已中断',
};
export const taskStatusText = (status: string): string => TASK_STATUS[status] ?? '进行中';

const ROW_STATUS: Record<string, string> = {
  queued: '排队中',
  running: '进行中',
  paused: '已暂停',
  success: '成功',
  failed: '失败',
  cancelled: '已取消',
  fallback: '已回退',
  'needs-review': '待确认',
};
export const rowStatusText = (status: string): string => ROW_STATUS[status] ?? status;

export function rowCounts(rows: TaskRow[]) {
  const n = (s: string) => rows.filter((r) => r.status === s).length;
  return { total: rows.length, success: n('success'), failed: n('failed'), running: n('running'), queued: n('queued'), fallback: n('fallback') };
}

// The five most frequent reasons of the failed rows, "失败" for rows without one.
export function failureReasons(rows: TaskRow[]): { reason: string; count: number }[] {
  const counts = new Map<string, number>();
  for (const r of rows) if (r.status === 'failed') counts.set(r.note || '失败', (counts.get(r.note || '失败') ?? 0) + 1);
  return [...counts.entries()]
    .map(([reason, count]) => ({ reason, count }))
    .sort((a, b) => b.count - a.count)
    .slice(0, 5);
}

const ENDED = new Set(['success', 'partial', 'failed', 'cancelled']);
export const retryableRows = (t: TaskRecord): TaskRow[] => (ENDED.has(t.status) ? (t.rows ?? []).filter((r) => r.status === 'failed') : []);

// The row's note; for a resumed download the bytes it started from, and its speed while known.
export function rowNote(r: TaskRow): string {
  if (r.note) return r.note;
  const parts: string[] = [];
  if (r.resumed) parts.push(`已从上次中断处继续（${formatBarSize(Number(r.bytes) || 0)}）`);
  if (r.speedBps && r.speedBps > 0) parts.push(`${(r.speedBps / 1048576).toFixed(1)} MB/s`);
  return parts.join(' · ');
}

export const rowResult = (r: TaskRow): string => r.sub || r.result || '—';
