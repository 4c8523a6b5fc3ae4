// Image switches: one instance rebuilt on a new image, or many by box task; both move the local display name
// and remark to the new container, found among stopped instances too.
import { boxApi } from '../../../api/box/boxApi';
import { now } from '../../../api/box/clock';
import type { HostConfig } from '../../../api/box/types';
import { pullIntoTask, wait } from './pullAndUpgrade';
import { boxHasImage, errorText, findReplacement, moveNames, namesOf, shortImage, type Toast } from './jobSupport';
import type { TaskCenterStore } from './taskCenter';

export const TASK_POLL_MS = 1000;
export const TASK_LIMIT_MS = 30 * 60 * 1000;
export const MAX_FAILED_READS = 5;

async function ensureImage(store: TaskCenterStore, host: HostConfig, image: string, id: string) {
  if (await boxHasImage(host, image)) return;
  store.patchTask(id, { stage: '拉取镜像' });
  await pullIntoTask(store, image, host, id);
}

export interface SwitchImageJob {
  host: HostConfig;
  name: string;
  label: string;
  containerId: string;
  payload: Record<string, unknown> & { imageUrl: string };
  onResult?: (r: { ok: boolean; error?: string; warnings: string[] }) => void;
}

export function submitSwitchImage(store: TaskCenterStore, job: SwitchImageJob, toast: Toast = () => undefined) {
  const image = job.payload.imageUrl;
  const task = store.createTask('switch-image', { title: `更换镜像 ${job.label} → ${shortImage(image)}`, target: job.name, hostId: job.host.id, hostName: job.host.name });
  const id = task.id;
  const warnings: string[] = [];
  void (async () => {
    try {
      await ensureImage(store, job.host, image, id);
      store.patchTask(id, { stage: '切换中' });
      await boxApi.switchImage(job.payload, job.host);
      const names = await namesOf(job.containerId);
      if (names.alias || names.remark) {
        store.patchTask(id, { stage: '同步显示名' });
        try {
          const found = await findReplacement(job.host, job.name, job.containerId);
          if (found) await moveNames(job.containerId, found.id, names);
          else warnings.push('容器 id 已变化，未找到新容器，本地显示名/备注可能丢失');
        } catch (e) {
          warnings.push(`本地显示名/备注迁移失败：${errorText(e)}`);
        }
      }
      const w = warnings.length;
      store.patchTask(id, { status: 'success', stage: '完成', percent: 100, message: '镜像已切换' + (w ? ` · 告警 ${w} 条` : ''), warnings, endTime: now() });
      toast(w ? 'warning' : 'success', `「${job.label}」镜像已切换` + (w ? `（有 ${w} 条告警）` : ''));
      job.onResult?.({ ok: true, warnings });
    } catch (e) {
      const message = errorText(e);
      const w = warnings.length;
      store.patchTask(id, { status: 'failed', stage: '失败', message: message + (w ? `（另有 ${w} 条告警）` : ''), warnings, endTime: now() });
      toast('error', `「${job.label}」更换镜像失败：${message}`);
      job.onResult?.({ ok: false, error: message, warnings });
    }
  })();
  return task;
}

export interface BatchSwitchJob {
  host: HostConfig;
  version: number;
  image: string;
  phones: { name: string; id: string; label: string }[];
  onResult?: (r: { ok: boolean; failedNames: string[] }) => void;
}

interface TaskStatusReply {
  total?: number;
  processed?: number;
  status?: unknown;
  successNames?: string[];
  failedMap?: Record<string, string>;
}

const ENDED = /success|failed|complete|done|finished/i;

export function submitBatchSwitchImage(store: TaskCenterStore, job: BatchSwitchJob, toast: Toast = () => undefined) {
  const { host, image, phones } = job;
  const v = job.version;
  const task = store.createTask('switch-image-batch', {
    title: `切换镜像 安卓${v} ×${phones.length}（${host.name}）→ ${shortImage(image)}`,
    target: phones.map((p) => p.label).join('、'),
    hostId: host.id,
    hostName: host.name,
    rows: phones.map((p) => ({ key: p.name, label: p.label, sub: p.name, hostId: host.id, hostName: host.name, containerId: p.id, status: 'queued', percent: 0 })),
  });
  const id = task.id;
  const warnings: string[] = [];
  const rows = () => store.find(id)?.rows ?? [];
  const setRow = (name: string, patch: Record<string, unknown>) => {
    const r = rows().find((x) => x.key === name);
    if (r && (r.status === 'queued' || r.status === 'running')) Object.assign(r, patch);
  };

  void (async () => {
    try {
      await ensureImage(store, host, image, id);
      store.patchTask(id, { stage: '提交切换' });
      const body: Record<string, unknown> = { containerNames: phones.map((p) => p.name), image };
      if (v > 0) body.os_version = String(v);
      const reply = (await boxApi.changeImage(body, host)) as { taskId?: string; message?: string } | null;
      if (!reply?.taskId) throw new Error(reply?.message || '盒子未返回任务 id');
      const end = now() + TASK_LIMIT_MS;
      let failedReads = 0;
      for (;;) {
        await wait(TASK_POLL_MS);
        let st: TaskStatusReply;
        try {
          st = ((await boxApi.taskStatus(reply.taskId, host)) ?? {}) as TaskStatusReply;
          failedReads = 0;
        } catch (e) {
          failedReads += 1;
          if (failedReads >= MAX_FAILED_READS) throw e;
          if (now() >= end) break;
          continue;
        }
        for (const n of st.successNames ?? []) setRow(n, { status: 'success', stage: '完成', percent: 100 });
        const failedMap = st.failedMap ?? {};
        const strays: string[] = [];
        for (const [n, msg] of Object.entries(failedMap)) {
          if (rows().some((r) => r.key === n)) setRow(n, { status: 'failed', stage: '失败', percent: 100, note: msg });
          else strays.push(msg);
        }
        if (strays.length) for (const r of rows()) setRow(r.key, { status: 'failed', stage: '失败', percent: 100, note: strays.join('；') });
        const total = Number(st.total) || 0;
        const processed = Number(st.processed) || 0;
        store.patchTask(id, total > 0 ? { percent: Math.min(99, Math.round((processed / total) * 100)), stage: `切换中（${processed}/${total}）` } : { percent: 0, stage: '切换中' });
        if ((total > 0 && processed >= total) || ENDED.test(String(st.status ?? ''))) break;
        if (now() >= end) break;
      }
      for (const r of rows()) setRow(r.key, { status: 'failed', stage: '失败', percent: 100, note: '未返回结果' });
      store.patchTask(id, { stage: '同步显示名' });
      for (const p of phones) {
        const names = await namesOf(p.id);
        if (!names.alias && !names.remark) continue;
        try {
          const found = await findReplacement(host, p.name, p.id);
          if (found) await moveNames(p.id, found.id, names);
          else warnings.push(`「${p.name}」未找到切换后的新容器，本地显示名/备注可能丢失`);
        } catch (e) {
          warnings.push(`「${p.name}」本地显示名/备注迁移失败：${errorText(e)}`);
        }
      }
      const ok = rows().filter((r) => r.status === 'success').length;
      const failed = rows().length - ok;
      const w = warnings.length;
      const status = failed === 0 ? 'success' : ok === 0 ? 'failed' : 'partial';
      const counts = `成功 ${ok} · 失败 ${failed}`;
      const message = status === 'success' ? counts + (w ? ` · 告警 ${w} 条` : '') : [counts, ...warnings].join('；');
      store.patchTask(id, { status, stage: '完成', percent: 100, message, warnings, endTime: now() });
      if (status === 'success') toast(w ? 'warning' : 'success', `「安卓${v}」批量切换完成` + (w ? `（有 ${w} 条告警）` : ''));
      else toast('warning', `「安卓${v}」批量切换：${counts}`);
      job.onResult?.({ ok: status === 'success', failedNames: rows().filter((r) => r.status !== 'success').map((r) => r.key) });
    } catch (e) {
      const message = errorText(e);
      for (const r of rows()) setRow(r.key, { status: 'failed', stage: '失败', percent: 100, note: '任务中断' });
      store.patchTask(id, { status: 'failed', stage: '失败', message, warnings, endTime: now() });
      toast('error', `「安卓${v}」批量切换失败：${message}`);
      job.onResult?.({ ok: false, failedNames: phones.map((p) => p.name) });
    }
  })();
  return task;
}
