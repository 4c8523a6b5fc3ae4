// Box-wide tasks: pulling an image onto a box (progress summed over its layers) and upgrading box software with
// the version verified afterwards.
import { boxApi, type Frame } from '../../../api/box/boxApi';
import { now, realSpan } from '../../../api/box/clock';
import type { HostConfig } from '../../../api/box/types';
import { errorText } from './taskRecords';
import type { TaskCenterStore } from './taskCenter';

export const UPGRADE_WORKERS = 50;
export const VERSION_READ_MS = 5000;
export const VERIFY_EVERY_MS = 5000;
export const CUT_VERIFY_MS = 60000;
export const END_VERIFY_MS = 120000;

export const wait = (ms: number) => new Promise<void>((r) => setTimeout(r, realSpan(ms)));
export const imageLabel = (url: string) => (url.includes(':') ? url.slice(url.lastIndexOf(':') + 1) : url);
const validVersion = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v > 0;

// Per-layer progress of a pull: the largest current and total seen per layer id.
export class PullProgress {
  private layers = new Map<string, { current: number; total: number }>();

  onFrame(f: Frame): { percent?: number; stage?: string } {
    const patch: { percent?: number; stage?: string } = {};
    const detail = f.progressDetail as { current?: number; total?: number } | undefined;
    if (typeof f.id === 'string' && f.id && detail && typeof detail.total === 'number') {
      const l = this.layers.get(f.id) ?? { current: 0, total: 0 };
      l.current = Math.max(l.current, Number(detail.current) || 0);
      l.total = Math.max(l.total, detail.total);
      this.layers.set(f.id, l);
      let cur = 0;
      let tot = 0;
      for (const x of this.layers.values()) {
        cur += x.current;
        tot += x.total;
      }
      if (tot > 0) {
        patch.percent = Math.min(99, Math.round((cur / tot) * 100));
        patch.stage = '下载中';
      }
    }
    if (typeof f.status === 'string' && /extracting|verifying|complete/i.test(f.status)) patch.stage = '解压导入';
    return patch;
  }
}

export function pullIntoTask(store: TaskCenterStore, imageUrl: string, host: HostConfig, taskId: string): Promise<void> {
  const progress = new PullProgress();
  return boxApi.pullImage(
    imageUrl,
    (f) => {
      const patch = progress.onFrame(f);
      if (Object.keys(patch).length) store.patchTask(taskId, patch);
    },
    host,
  ) as Promise<void>;
}

// Running pulls, shared by box and image URL: the same image for another box is a pull of its own.
const pulls = new Map<string, { taskId: string; run: Promise<void> }>();
const pullKey = (host: HostConfig, url: string) => `${host.id}\n${url}`;

export function pullImage(store: TaskCenterStore, imageUrl: string, host: HostConfig): Promise<void> {
  const key = pullKey(host, imageUrl);
  const running = pulls.get(key);
  if (running && store.find(running.taskId)?.status === 'running') return running.run;
  const task = store.createTask('pull-image', { title: '拉取镜像 ' + imageLabel(imageUrl), target: imageUrl, hostId: host.id, hostName: host.name });
  const run = (async () => {
    try {
      await pullIntoTask(store, imageUrl, host, task.id);
      store.patchTask(task.id, { percent: 100, stage: '完成', status: 'success', endTime: now() });
    } catch (e) {
      store.patchTask(task.id, { status: 'failed', message: errorText(e), endTime: now() });
      throw e;
    } finally {
      if (pulls.get(key)?.taskId === task.id) pulls.delete(key);
    }
  })();
  pulls.set(key, { taskId: task.id, run });
  return run;
}

export interface UpgradeBox {
  host: HostConfig;
  name: string;
  currentVersion?: number | null;
  latestVersion?: number | null;
}
export interface UpgradeResult {
  succeeded: { name: string; version: string }[];
  failed: { name: string; message: string }[];
  unverified: { name: string; message: string }[];
}
export type Toast = (kind: 'success' | 'warning' | 'error', text: string) => void;

const STAGES: Record<string, string> = {
  checking: '读取版本',
  download: '下载固件',
  downloading: '下载固件',
  install: '安装更新',
  installing: '安装更新',
  upgrade: '安装更新',
  upgrading: '安装更新',
  restart: '重启服务',
  restarting: '重启服务',
  verify: '校验版本',
  verifying: '校验版本',
  complete: '完成',
  completed: '完成',
  done: '完成',
  success: '完成',
};

const trimmed = (v: unknown) => (typeof v === 'string' && v.trim() ? v.trim() : '');

export function upgradeFrameStage(f: Frame): string {
  const text = trimmed(f.message) || trimmed(f.msg) || trimmed(f.status);
  if (text) return text;
  const stage = trimmed(f.stage);
  return stage ? (STAGES[stage.toLowerCase()] ?? stage) : '';
}

export function upgradeFramePercent(f: Frame, before: number): number | null {
  let p: number | null = null;
  if (typeof f.progress === 'number') p = f.progress;
  else if (typeof f.progress === 'string' && f.progress.trim() !== '' && Number.isFinite(Number(f.progress.replace('%', '')))) p = Number(f.progress.replace('%', ''));
  else if (Number(f.total) > 0) p = (Number(f.current) / Number(f.total)) * 100;
  if (p === null || !Number.isFinite(p)) return null;
  return Math.max(before, Math.min(99, Math.max(0, p)));
}

type Reading = { reachable: false } | { reachable: true; current?: number; latest?: number };

async function readVersion(host: HostConfig): Promise<Reading> {
  try {
    const v = await boxApi.getVersionInfo(host, { timeoutMs: VERSION_READ_MS });
    return { reachable: true, current: validVersion(v?.currentVersion) ? v.currentVersion : undefined, latest: validVersion(v?.latestVersion) ? v.latestVersion : undefined };
  } catch {
    return { reachable: false };
  }
}

// Reads until the version counts as upgraded or the limit has passed; the last reading decides.
export async function verifyUpgrade(host: HostConfig, before: number | undefined, latest: number | undefined, limitMs: number): Promise<Reading & { upgraded: boolean }> {
  const end = now() + limitMs;
  for (;;) {
    const r = await readVersion(host);
    const upgraded = r.reachable && validVersion(r.current) && ((validVersion(latest) && r.current >= latest) || (validVersion(before) && r.current !== before));
    if (upgraded || now() + VERIFY_EVERY_MS > end) return { ...r, upgraded };
    await wait(VERIFY_EVERY_MS);
  }
}

export function submitBoxUpgrade(
  store: TaskCenterStore,
  { boxes, verifyTimeoutMs, onResult }: { boxes: UpgradeBox[]; verifyTimeoutMs?: number; onResult?: (r: UpgradeResult) => void },
  toast: Toast = () => undefined,
) {
  const seen = new Set<string>();
  const list = boxes.filter((b) => b.host?.id && !seen.has(b.host.id) && seen.add(b.host.id));
  if (!list.length) return undefined;
  const known = (v: unknown) => validVersion(v);
  const one = list.length === 1 ? list[0] : null;
  const latests = new Set(list.map((b) => b.latestVersion));
  const title = one
    ? `升级 SDK · ${one.name}` + (known(one.currentVersion) && known(one.latestVersion) ? `（${one.currentVersion} → ${one.latestVersion}）` : known(one.latestVersion) ? `（→ ${one.latestVersion}）` : '')
    : `升级 SDK ×${list.length}`;
  const task = store.createTask('box-upgrade', {
    title,
    target: latests.size === 1 && known(list[0].latestVersion) ? `SDK ${list[0].latestVersion}` : 'SDK 在线更新',
    hostId: one?.host.id,
    hostName: one ? one.name : '多个盒子',
    rows: list.map((b) => ({
      key: b.host.id,
      label: b.name,
      sub: `${b.host.ip}:${b.host.port}`,
      hostId: b.host.id,
      hostName: b.name,
      status: 'queued',
      percent: 0,
      stage: '排队中',
      result: known(b.currentVersion) ? `SDK ${b.currentVersion}` : undefined,
    })),
  });
  const id = task.id;
  const row = (key: string) => store.find(id)?.rows?.find((r) => r.key === key);

  async function upgradeOne(b: UpgradeBox) {
    const key = b.host.id;
    store.patchRow(id, key, { status: 'running', stage: '读取版本' });
    let current = known(b.currentVersion) ? (b.currentVersion as number) : undefined;
    let latest = known(b.latestVersion) ? (b.latestVersion as number) : undefined;
    if (current === undefined || latest === undefined) {
      const r = await readVersion(b.host);
      if (r.reachable) {
        current ??= r.current;
        latest ??= r.latest;
      }
    }
    const unknownBefore = current === undefined && latest === undefined;
    let started = false;
    let failure: unknown = null;
    try {
      await boxApi.upgradeServer(b.host, (f) => {
        started = true;
        const patch: Record<string, unknown> = { status: 'running' };
        const stage = upgradeFrameStage(f);
        if (stage) patch.stage = stage;
        const p = upgradeFramePercent(f, row(key)?.percent ?? 0);
        if (p !== null) patch.percent = p;
        store.patchRow(id, key, patch);
      });
    } catch (e) {
      failure = e;
    }
    if (failure && !started) {
      store.patchRow(id, key, { status: 'failed', percent: 100, stage: '失败', note: errorText(failure) });
      return;
    }
    store.patchRow(id, key, { status: 'running', stage: '校验版本', percent: 99 });
    const v = await verifyUpgrade(b.host, current, latest, verifyTimeoutMs ?? (failure ? CUT_VERIFY_MS : END_VERIFY_MS));
    const done = (patch: Record<string, unknown>) => store.patchRow(id, key, { percent: 100, ...patch });
    if (v.upgraded) {
      done({ status: 'success', stage: '完成', result: `SDK ${v.reachable ? v.current : ''}`, note: failure ? '升级流已中断，但版本已更新' : undefined });
    } else if (failure) {
      if (v.reachable) done({ status: 'failed', stage: '失败', note: `升级失败：${errorText(failure)}` });
      else done({ status: 'needs-review', stage: '待确认', note: '升级过程中连接中断，盒子可能正在重启，请稍后刷新版本' });
    } else if (!v.reachable) {
      done({ status: 'needs-review', stage: '待确认', note: '升级流已结束，盒子暂时不可达，请稍后刷新版本确认' });
    } else if (unknownBefore) {
      done({ status: 'needs-review', stage: '待确认', note: `升级流已结束，当前版本 ${v.current ?? ''}，请人工确认` });
    } else {
      done({ status: 'failed', stage: '失败', note: `升级流已结束，但版本未变化（当前 ${v.current ?? ''}${latest !== undefined ? `，最新 ${latest}` : ''}）` });
    }
  }

  const results = (): UpgradeResult => {
    const rows = store.find(id)?.rows ?? [];
    return {
      succeeded: rows.filter((r) => r.status === 'success').map((r) => ({ name: r.label, version: (r.result ?? '').replace(/^SDK\s*/, '') })),
      failed: rows.filter((r) => r.status === 'failed').map((r) => ({ name: r.label, message: r.note || '升级失败' })),
      unverified: rows.filter((r) => r.status === 'needs-review').map((r) => ({ name: r.label, message: r.note || '版本待确认' })),
    };
  };

  void (async () => {
    try {
      await store.flushHistory().catch(() => undefined);
      const queue = [...list];
      const worker = async () => {
        for (let b = queue.shift(); b; b = queue.shift()) {
          await upgradeOne(b);
          await store.flushHistory().catch(() => undefined);
        }
      };
      await Promise.all(Array.from({ length: Math.min(UPGRADE_WORKERS, list.length) }, worker));
      const r = results();
      onResult?.(r);
      if (r.failed.length || r.unverified.length)
        toast('warning', `SDK 升级：成功 ${r.succeeded.length} · 失败 ${r.failed.length}` + (r.unverified.length ? ` · 待确认 ${r.unverified.length}` : ''));
      else toast('success', `SDK 升级完成：${r.succeeded.length} 台`);
    } catch (e) {
      const message = errorText(e);
      for (const r of store.find(id)?.rows ?? []) if (r.status === 'queued' || r.status === 'running') Object.assign(r, { status: 'failed', percent: 100, stage: '失败', note: message });
      store.aggregate(id);
      toast('error', `SDK 升级任务失败：${message}`);
      onResult?.({ succeeded: [], failed: list.map((b) => ({ name: b.name, message })), unverified: [] });
    }
  })();
  return task;
}
