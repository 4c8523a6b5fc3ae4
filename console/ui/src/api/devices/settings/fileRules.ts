// The upload drawer's rules: which files are packages, how sizes and progress read, the served package's name,
// and what a box's install task status means.
import { randomInt, type Random } from '../../../utils/randomSource';

export const isPackage = (name: string): boolean => name.trim().toLowerCase().endsWith('.apk');

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
export function sizeText(bytes: number): string {
  let v = Math.max(0, bytes);
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u += 1;
  }
  return u === 0 ? `${v} B` : `${v.toFixed(2)} ${UNITS[u]}`;
}

// total = pending bytes × targets; done = finished transfers plus the current one's bytes.
export function percentDone(done: number, total: number): number {
  if (total <= 0) return 0;
  return Math.min(100, Math.round((done / total) * 100));
}

export function serveName(nowMs: number, r: Random): string {
  const tail = Array.from({ length: 8 }, () => randomInt(r, 0, 35).toString(36)).join('');
  return `upload-${nowMs}-${tail}.apk`;
}

export type FileState = 'ready' | 'uploading' | 'success' | 'fail';
export function stateText(state: FileState, pkg: boolean): string {
  const t = pkg ? { ready: '等待安装', uploading: '安装中', success: '安装成功', fail: '安装失败' } : { ready: '等待', uploading: '上传中', success: '上传成功', fail: '上传失败' };
  return t[state];
}

export interface TaskStatusReply {
  status?: unknown;
  successNames?: unknown;
  failedMap?: unknown;
}

// One read of the install task: done, failed with a message, or still going.
export function installVerdict(r: TaskStatusReply): { done: true } | { failed: string } | null {
  const failures = r.failedMap && typeof r.failedMap === 'object' ? Object.values(r.failedMap as Record<string, unknown>) : [];
  const successes = Array.isArray(r.successNames) ? r.successNames : [];
  if (failures.length === 1 && !successes.length) return { failed: typeof failures[0] === 'string' && failures[0] ? failures[0] : '盒子报告安装失败' };
  if (successes.length === 1 && !failures.length) return { done: true };
  if (typeof r.status === 'string' && /^(failed|error|cancelled|canceled)$/i.test(r.status)) return { failed: '盒子报告安装失败' };
  return null;
}

export const INSTALL_WAIT_MS = 10 * 60 * 1000;
export const INSTALL_UNCONFIRMED = '安装任务未确认（10 分钟内盒子未返回安装结果）';
