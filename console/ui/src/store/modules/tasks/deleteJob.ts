// The delete job: nothing is deleted before the history is saved, and only an instance whose identity is
// confirmed (same name, same container id) is deleted.
import { boxApi } from '../../../api/box/boxApi';
import { now } from '../../../api/box/clock';
import type { HostConfig } from '../../../api/box/types';
import type { Instance } from '../../../api/devices/instance';
import { allInstances, errorText, type Toast } from './jobSupport';
import { ACCOUNT_SWITCHED, type TaskCenterStore } from './taskCenter';

export interface DeleteTarget {
  name: string;
  label: string;
  host: HostConfig;
  phone: Pick<Instance, 'id' | 'name'>;
}

export const IDENTITY_TEXT = '设备身份已变化或无法核实，未发送删除请求';

// The toast tells the outcome where the delete was asked for: the box's reason when a delete failed.
export async function submitDelete(store: TaskCenterStore, targets: DeleteTarget[], toast?: Toast): Promise<string> {
  const boxes = new Set(targets.map((t) => t.host.id));
  const task = store.createTask('delete-cloud', {
    title: `删除云机 ×${targets.length}`,
    target: targets.map((t) => t.label).join('、'),
    hostId: boxes.size === 1 ? targets[0]?.host.id : undefined,
    hostName: boxes.size === 1 ? targets[0]?.host.name : '多个盒子',
    rows: targets.map((t, i) => ({ key: `${i}:${t.phone.id}`, label: t.label, sub: t.name, hostId: t.host.id, hostName: t.host.name, containerId: t.phone.id, status: 'queued', percent: 0 })),
  });
  const id = task.id;
  const session = store.session();
  const rows = () => store.find(id)?.rows ?? [];

  async function saveOrStop(): Promise<boolean> {
    try {
      await store.flushHistory();
      return true;
    } catch (e) {
      const message = errorText(e);
      // The row being checked has sent nothing yet either.
      for (const r of rows()) if (r.status === 'queued' || r.status === 'running') Object.assign(r, { status: 'cancelled', stage: '未执行', note: '任务历史保存失败，未发送删除请求' });
      store.patchTask(id, { status: 'needs-review', stage: '执行已停止', message: `历史保存失败，请核对已执行项：${message}`, endTime: now() });
      toast?.('error', `历史保存失败，请核对已执行项：${message}`);
      return false;
    }
  }

  if (!(await saveOrStop())) return store.find(id)?.message ?? '';
  for (const [i, t] of targets.entries()) {
    const key = `${i}:${t.phone.id}`;
    store.patchRow(id, key, { status: 'running', stage: '核对设备身份' });
    if (!(await saveOrStop())) return store.find(id)?.message ?? '';
    let found: Instance | undefined;
    try {
      found = (await allInstances(t.host)).find((x) => x.name === t.name);
    } catch {
      found = undefined;
    }
    if (!found || found.id !== t.phone.id) {
      store.patchRow(id, key, { status: 'failed', stage: '删除失败', percent: 100, note: IDENTITY_TEXT });
    } else {
      try {
        store.assertSession(session);
        await boxApi.remove(t.name, t.host);
        store.patchRow(id, key, { status: 'success', stage: '已删除', percent: 100 });
      } catch (e) {
        const note = errorText(e);
        store.patchRow(id, key, { status: 'failed', stage: note === ACCOUNT_SWITCHED ? '未执行' : '删除失败', percent: 100, note });
      }
    }
    await saveOrStop();
  }
  const ok = rows().filter((r) => r.status === 'success').length;
  const failed = rows().length - ok;
  // The task keeps the first failure's reason, as the box gave it.
  const reason = rows().find((r) => r.status !== 'success' && r.note)?.note ?? '';
  const counts = `成功 ${ok} · 失败 ${failed}`;
  store.patchTask(id, { status: failed === rows().length ? 'failed' : failed ? 'partial' : 'success', stage: '完成', message: reason ? `${counts}：${reason}` : counts, endTime: now() });
  if (failed) toast?.(ok ? 'warning' : 'error', targets.length === 1 ? `删除失败：${reason || '未知原因'}` : `删除云机${ok ? '部分失败' : '失败'}（${counts}）：${reason}`);
  return store.find(id)?.message ?? '';
}
