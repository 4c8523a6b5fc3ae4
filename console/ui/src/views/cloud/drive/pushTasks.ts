// Push tasks as the interface follows them: status labels (the console's spellings `canceled` and
// `needs_review`), the task's messages, which of two copies of a task is further along, the failure summary,
// and the plan for retrying failed items.
import type { PushDevice } from './pushTargets';

export interface PushItem {
  id: string;
  taskId: string;
  fileId: string | null;
  fileName: string;
  deviceContainer: string;
  deviceName: string;
  androidType: string;
  action: string;
  targetPath: string | null;
  status: string;
  transferred: number;
  error: string | null;
  note: string | null;
  finishedAt: string | null;
  hostId: string | null;
  hostName: string | null;
  hostIp: string | null;
  providerTaskId: string | null;
}

export interface PushTask {
  id: string;
  status: string;
  total: number;
  createdAt: string;
  finishedAt: string | null;
  success: number;
  failed: number;
  done: number;
  items: PushItem[];
}

type Tag = 'success' | 'warning' | 'danger' | 'info';

const TASK_STATUS: Record<string, [string, Tag]> = {
  running: ['进行中', 'warning'],
  finished: ['已完成', 'success'],
  partial: ['部分失败', 'danger'],
  failed: ['全部失败', 'danger'],
  canceled: ['已取消', 'info'],
  needs_review: ['结果待核实', 'warning'],
};

const ITEM_STATUS: Record<string, [string, Tag]> = {
  pending: ['待推送', 'info'],
  transferring: ['传输中', 'warning'],
  installing: ['安装中', 'warning'],
  success: ['成功', 'success'],
  failed: ['失败', 'danger'],
  skipped: ['已跳过', 'info'],
  canceled: ['已取消', 'info'],
  needs_review: ['结果待核实', 'warning'],
};

const ACTIONS: Record<string, string> = { upload: '上传', album: '推送相册', install: '安装', install_apks: '分包安装' };

export const taskStatusLabel = (s: string): string => TASK_STATUS[s]?.[0] ?? s;
export const taskStatusTag = (s: string): Tag => TASK_STATUS[s]?.[1] ?? 'info';
export const itemStatusLabel = (s: string): string => ITEM_STATUS[s]?.[0] ?? s;
export const itemStatusTag = (s: string): Tag => ITEM_STATUS[s]?.[1] ?? 'info';
export const actionLabel = (a: string): string => ACTIONS[a] ?? a;

export interface PushMessage {
  type: string;
  taskId?: string;
  itemId?: string;
  status?: string;
  error?: string | null;
  note?: string | null;
  transferred?: number;
}

// Item statuses that end an item, as the console counts a task's `done`: the counts shown are worked out from the
// rows the same way, so an item still under way is never counted as ended.
const ENDED = new Set(['success', 'failed', 'skipped', 'canceled', 'needs_review']);
const STAMPED = new Set(['success', 'failed', 'skipped', 'canceled']);

// Applies one channel message to the shown task; messages of other tasks change nothing.
export function applyPushMessage(task: PushTask | null, m: PushMessage, nowText: () => string): void {
  if (!task || m.taskId !== task.id) return;
  if (m.type === 'push_done') {
    if (m.status) task.status = m.status;
    task.finishedAt = nowText();
    return;
  }
  const item = task.items.find((i) => i.id === m.itemId);
  if (!item) return;
  if (m.type === 'push_progress') {
    item.transferred = Number(m.transferred) || 0;
    return;
  }
  if (m.type !== 'push_item') return;
  if (m.status !== undefined) item.status = m.status;
  if (m.error !== undefined) item.error = m.error;
  if (m.note !== undefined) item.note = m.note;
  if (STAMPED.has(item.status)) item.finishedAt = nowText();
  task.done = task.items.filter((i) => ENDED.has(i.status)).length;
  task.success = task.items.filter((i) => i.status === 'success').length;
  task.failed = task.items.filter((i) => i.status === 'failed' || i.status === 'skipped').length;
}

// The live copy, unless the one read from the console is further along.
export function shownTask(live: PushTask | null, read: PushTask | null): PushTask | null {
  if (!live || !read || live.id !== read.id) return live ?? read;
  if ((live.status === 'running' && read.status !== 'running') || read.done > live.done) return read;
  return live;
}

// Failed, skipped and canceled items can be sent again.
export const retryableItems = (task: PushTask | null): PushItem[] =>
  (task?.items ?? []).filter((i) => (i.status === 'failed' || i.status === 'skipped' || i.status === 'canceled') && i.action !== 'install_apks');

export const countItems = (task: PushTask | null, status: string): number => task?.items.filter((i) => i.status === status).length ?? 0;

export function failureReasons(items: PushItem[], fallback = '未给出原因', top = 5): { reason: string; count: number }[] {
  const counts = new Map<string, number>();
  for (const i of items) {
    if (i.status !== 'failed' && i.status !== 'skipped') continue;
    const r = (i.error ?? '').trim() || fallback;
    counts.set(r, (counts.get(r) ?? 0) + 1);
  }
  return [...counts.entries()]
    .map(([reason, count]) => ({ reason, count }))
    .sort((a, b) => b.count - a.count)
    .slice(0, top);
}

export interface RetryHost {
  id: string;
  name?: string;
  ip: string;
  port: number;
}

export interface RunningInstance {
  name: string;
  androidType?: string;
  apiPort: number | null;
}

export interface RetryGroup {
  host: RetryHost;
  mode: 'install' | 'album' | 'upload';
  fileIds: string[];
  devices: PushDevice[];
  targetDir: string | null;
}

export interface RetryPlan {
  groups: RetryGroup[];
  skippedNotRunning: number;
  skippedUnreachable: number;
  skippedSplit: number;
  withoutHost: number;
  anyUnreachable: boolean;
}

// `running`: per box id, its running instances, or null when the box is offline or could not be read.
export function planRetry(
  items: PushItem[],
  hosts: RetryHost[],
  activeHostId: string | null,
  running: Map<string, RunningInstance[] | null>,
): RetryPlan {
  const plan: RetryPlan = { groups: [], skippedNotRunning: 0, skippedUnreachable: 0, skippedSplit: 0, withoutHost: 0, anyUnreachable: false };
  for (const item of items) {
    if (item.action === 'install_apks') {
      plan.skippedSplit++;
      continue;
    }
    const hostId = item.hostId || activeHostId;
    if (!item.hostId) plan.withoutHost++;
    const host = hosts.find((h) => h.id === hostId);
    const list = host ? running.get(host.id) : null;
    if (!host || !list) {
      plan.skippedUnreachable++;
      plan.anyUnreachable = true;
      continue;
    }
    const inst = list.find((i) => i.name === item.deviceContainer);
    if (!inst || !item.fileId) {
      plan.skippedNotRunning++;
      continue;
    }
    const mode = item.action === 'install' ? 'install' : item.action === 'album' ? 'album' : 'upload';
    let group = plan.groups.find((g) => g.host.id === host.id && g.mode === mode);
    if (!group) {
      group = { host, mode, fileIds: [], devices: [], targetDir: mode === 'install' ? null : item.targetPath };
      plan.groups.push(group);
    }
    if (!group.fileIds.includes(item.fileId)) group.fileIds.push(item.fileId);
    if (!group.devices.some((d) => d.container === inst.name))
      group.devices.push({
        container: inst.name,
        name: item.deviceName || inst.name,
        hostIp: host.ip,
        apiPort: inst.apiPort === null ? '' : String(inst.apiPort),
        androidType: inst.androidType || item.androidType || 'V2',
        hostApiPort: String(host.port),
        hostId: host.id,
        hostName: host.name || host.ip,
      });
  }
  return plan;
}

export function retryToast(plan: RetryPlan): string {
  const notes: string[] = [];
  if (plan.skippedNotRunning) notes.push(`跳过 ${plan.skippedNotRunning} 条(云机未运行或文件已删)`);
  if (plan.skippedUnreachable) notes.push(`跳过 ${plan.skippedUnreachable} 条(所属盒子已移除或不可达)`);
  if (plan.skippedSplit) notes.push(`跳过 ${plan.skippedSplit} 条(分包安装暂不支持)`);
  if (plan.withoutHost) notes.push(`${plan.withoutHost} 条无盒子信息,已按当前激活盒重试`);
  return `已重建 ${plan.groups.length} 个任务${notes.length ? `(${notes.join('、')})` : ''}`;
}

export const retryNothingText = (plan: RetryPlan): string =>
  plan.anyUnreachable ? '失败项所属盒子已移除或不可达,请先在云机管理页确认盒子' : '失败项对应的云机都不在运行中,请先开机再重试';
