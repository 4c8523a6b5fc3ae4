// Operations in progress on instances (start, stop, restart, …), shared by every tile: a record lives until the
// instance went down (when it ran) and its picture is back, until it is ended, or 180 s without progress.
import { reactive, ref } from 'vue';
import { now } from '../../../../api/box/clock';

export type BusyKind = 'start' | 'stop' | 'restart' | 'reset' | 'change-model' | 'switch-image';

const LABELS: Record<BusyKind, [string, string]> = {
  start: ['正在开机', '开机中'],
  stop: ['正在关机', '关机中'],
  restart: ['正在重启', '重启中'],
  reset: ['正在重置', '重置中'],
  'change-model': ['正在改机', '改机中'],
  'switch-image': ['正在更换镜像', '换镜像中'],
};

export const BUSY_DEADLINE_MS = 180000;

export interface BusyRecord {
  kind: BusyKind;
  label: string;
  shortLabel: string;
  startedAt: number;
  deadline: number;
  phase: 'awaiting-down' | 'awaiting-picture';
}

export const busyOps = reactive(new Map<string, BusyRecord>());
// The ticker's clock, for elapsed-time texts.
export const busyNow = ref(now());
const lastStatus = new Map<string, string>();
let ticker: ReturnType<typeof setInterval> | null = null;

function tick() {
  busyNow.value = now();
  for (const [key, r] of busyOps) if (busyNow.value >= r.deadline) busyOps.delete(key);
  if (!busyOps.size && ticker) {
    clearInterval(ticker);
    ticker = null;
  }
}

export function beginDeviceOp(keys: string[], kind: BusyKind, label?: string): void {
  const t = now();
  for (const key of keys)
    busyOps.set(key, {
      kind,
      label: label || LABELS[kind][0],
      shortLabel: LABELS[kind][1],
      startedAt: t,
      deadline: t + BUSY_DEADLINE_MS,
      phase: lastStatus.get(key) === 'running' ? 'awaiting-down' : 'awaiting-picture',
    });
  busyNow.value = t;
  if (!ticker) ticker = setInterval(tick, 1000);
}

export const endDeviceOp = (key: string): void => void busyOps.delete(key);

function awaitPicture(key: string) {
  const r = busyOps.get(key);
  if (r && r.phase !== 'awaiting-picture') busyOps.set(key, { ...r, phase: 'awaiting-picture', deadline: now() + BUSY_DEADLINE_MS });
}

export function noteDeviceStatuses(list: { name: string; status: string }[]): void {
  for (const { name, status } of list) {
    lastStatus.set(name, status);
    if (status !== 'running') awaitPicture(name);
  }
}

export function notePictureLost(key: string, skip = false): void {
  if (!skip) awaitPicture(key);
}

export function notePictureShown(key: string): void {
  if (busyOps.get(key)?.phase === 'awaiting-picture') busyOps.delete(key);
}

// "已用 1 分 5 秒", or under a minute "已用 42 秒".
export function elapsedText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return s < 60 ? `已用 ${s} 秒` : `已用 ${Math.floor(s / 60)} 分 ${s % 60} 秒`;
}
