// The creation job: pull the image when the box lacks it, create one instance per payload (history saved and
// the account checked before each request), clean up a failed create's own residue, store the remark.
import { boxApi } from '../../../api/box/boxApi';
import { now } from '../../../api/box/clock';
import type { HostConfig } from '../../../api/box/types';
import { setDeviceRemark } from '../../../api/devices/names';
import { pullIntoTask } from './pullAndUpgrade';
import { allInstances, boxHasImage, errorText, shortImage, type Toast } from './jobSupport';
import type { TaskCenterStore } from './taskCenter';

export interface CreatePayload {
  name: string;
  indexNum: number;
  [key: string]: unknown;
}
export interface CreateJob {
  host: HostConfig;
  imageUrl: string;
  apiVersion: 'v1' | 'v2';
  payloads: CreatePayload[];
  slots?: number[];
  remark?: string;
  onResult?: (r: { created: { id: string; name: string; slot: number }[]; failures: string[]; warnings: string[] }) => void;
}

const PORT_TAKEN = /(?:Bind for 0\.0\.0\.0:(\d+) failed: )?port is already allocated/;
const NAME_TAKEN = /容器名称已存在|container name .* is already in use|Conflict\. The container name/;

// The box's refusal in the user's words.
export function createFailureText(message: string): string {
  const port = PORT_TAKEN.exec(message);
  if (port)
    return `宿主端口${port[1] ? `（${port[1]}）` : ''}被占用：盒子上已有别的云机占着这个坑位的端口（常见于从别的坑位恢复或复制出来的机器），本次创建不会成功。请改用其它坑位，或先在盒子上删掉占着端口的云机`;
  if (NAME_TAKEN.test(message)) return '云机名称已被占用：换一个名字再建（或先删掉盒子上同名的云机）';
  return message;
}

export function submitCreate(store: TaskCenterStore, job: CreateJob, toast: Toast = () => undefined) {
  const { host, imageUrl, payloads } = job;
  const task = store.createTask('create-cloud', {
    title: `创建云机 ×${payloads.length}（${shortImage(imageUrl)}）`,
    target: imageUrl,
    hostId: host.id,
    hostName: host.name,
    rows: payloads.map((p) => ({ key: `slot-${p.indexNum}`, label: `坑位 ${p.indexNum}`, sub: p.name, hostId: host.id, hostName: host.name, status: 'queued', percent: 0 })),
  });
  const id = task.id;
  const session = store.session();
  const created: { id: string; name: string; slot: number }[] = [];
  const failures: string[] = [];
  const warnings: string[] = [];
  const guard = async () => {
    await store.flushHistory();
    store.assertSession(session);
  };

  void (async () => {
    try {
      await guard();
      if (!(await boxHasImage(host, imageUrl))) {
        store.patchTask(id, { stage: '拉取镜像' });
        await pullIntoTask(store, imageUrl, host, id);
      }
      store.patchTask(id, { stage: '创建中' });
      let existing: Set<string> | null = null;
      try {
        existing = new Set((await allInstances(host)).map((i) => i.name));
      } catch {
        existing = null;
      }
      for (const p of payloads) {
        const key = `slot-${p.indexNum}`;
        store.patchRow(id, key, { status: 'running', stage: '创建中' });
        await guard();
        try {
          const reply = (await (job.apiVersion === 'v2' ? boxApi.createV2(p, host) : boxApi.create(p, host))) as { id?: string } | null;
          const newId = typeof reply?.id === 'string' ? reply.id : '';
          created.push({ id: newId, name: p.name, slot: p.indexNum });
          store.patchRow(id, key, { status: 'success', stage: '完成', percent: 100, containerId: newId || undefined });
        } catch (e) {
          let text = createFailureText(errorText(e));
          if (p.name && existing && !existing.has(p.name)) text += await removeResidue(host, p);
          const failure = `坑位 ${p.indexNum}：${text}`;
          failures.push(failure);
          store.patchRow(id, key, { status: 'failed', stage: '失败', percent: 100, note: failure });
        }
      }
      const remark = job.remark?.trim();
      if (remark)
        for (const c of created) {
          try {
            await setDeviceRemark(c.id, remark);
          } catch (e) {
            warnings.push(`坑位 ${c.slot} 写本地备注失败：${errorText(e)}`);
          }
        }
      job.onResult?.({ created, failures, warnings });
      const w = warnings.length;
      if (failures.length) {
        const message =
          `成功 ${created.length} · 失败 ${failures.length}：${failures[0]}` + (failures.length > 1 ? ` 等 ${failures.length} 台` : '') + (w ? `（另有 告警 ${w} 条）` : '');
        store.patchTask(id, { status: created.length ? 'partial' : 'failed', stage: '完成', percent: 100, message, warnings, endTime: now() });
        toast('warning', `创建任务部分失败：${failures.join('；')}` + (w ? `，另有 告警 ${w} 条` : ''));
      } else {
        store.patchTask(id, { status: 'success', stage: '完成', percent: 100, message: w ? `告警 ${w} 条` : '', warnings, endTime: now() });
        toast('success', `创建任务完成（${created.length} 台）` + (w ? `，有 告警 ${w} 条` : ''));
      }
    } catch (e) {
      const message = errorText(e);
      for (const r of store.find(id)?.rows ?? []) if (r.status === 'queued' || r.status === 'running') Object.assign(r, { status: 'failed', percent: 100, note: message });
      store.patchTask(id, { status: 'failed', stage: '失败', message, endTime: now() });
      toast('error', `创建任务失败：${message}`);
      job.onResult?.({ created, failures: [...failures, message], warnings });
    }
  })();
  return task;
}

// A failed create may leave a never-started container under the new name in that slot: it is the job's own.
async function removeResidue(host: HostConfig, p: CreatePayload): Promise<string> {
  let residue;
  try {
    residue = (await allInstances(host)).find((i) => i.name === p.name && i.indexNum === p.indexNum && i.status === 'created');
  } catch {
    return '';
  }
  if (!residue) return '';
  try {
    await boxApi.remove(p.name, host);
    return '（本次失败留下的残留容器已清理）';
  } catch {
    return `（本次失败留下的残留容器「${p.name}」没清掉，请到设备页手动删除）`;
  }
}
