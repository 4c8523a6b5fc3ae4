// One page's pushes: starts them, keeps the shown task current from the channel's messages, and rebuilds
// tasks for failed items.
import { ref } from 'vue';
import { ElMessage } from 'element-plus';
import { driveApi } from '../../../api/drive/driveApi';
import { boxApi } from '../../../api/box/boxApi';
import { useCloudStore } from '../../../store/modules/cloud';
import { useBoxStatusStore } from '../../../store/modules/boxStatus';
import type { Instance } from '../../../api/devices/instance';
import { applyPushMessage, planRetry, retryNothingText, retryToast, type PushItem, type PushMessage, type PushTask, type RunningInstance } from './pushTasks';
import { apiPortFromBindings } from './pushRows';

const nowText = () => new Date().toLocaleString();

export function usePushSession() {
  const pushDetail = ref<PushTask | null>(null);
  const drawerVisible = ref(false);

  const applyPushEvent = (m: PushMessage) => {
    if (!pushDetail.value) return;
    applyPushMessage(pushDetail.value, m, nowText);
  };

  async function startPush(req: { fileIds: string[]; devices: unknown[]; mode: string; targetDir: string | null }): Promise<string> {
    const early: PushMessage[] = [];
    let shownId = '';
    const id = await driveApi.pushFiles<PushMessage>(req, (m) => (shownId ? applyPushEvent(m) : early.push(m)));
    pushDetail.value = await driveApi.getPushTask<PushTask>(id);
    shownId = id;
    early.forEach(applyPushEvent);
    drawerVisible.value = true;
    return id;
  }

  async function retryFailedItems(items: PushItem[]) {
    const usable = items.filter((i) => i.action !== 'install_apks');
    if (!usable.length) {
      ElMessage.warning('分包安装(xapk/apks)暂不支持重试,请先拆成单 APK');
      return;
    }
    const cloud = useCloudStore();
    const status = useBoxStatusStore();
    const hostIds = [...new Set(usable.map((i) => i.hostId || cloud.activeHost?.id || ''))].filter(Boolean);
    const running = new Map<string, RunningInstance[] | null>();
    await Promise.all(
      hostIds.map(async (id) => {
        const host = cloud.hosts.find((h) => h.id === id);
        if (!host || status.statusOf?.(host.id) === 'offline') return running.set(id, null);
        try {
          const reply = await boxApi.list<Instance>(host, { timeoutMs: 3000 });
          running.set(
            id,
            (reply?.list ?? [])
              .filter((i) => i.status === 'running')
              .map((i) => ({ name: i.name, androidType: i.androidType, apiPort: apiPortFromBindings(i) })),
          );
        } catch {
          running.set(id, null);
        }
      }),
    );
    const plan = planRetry(usable, cloud.hosts, cloud.activeHost?.id ?? null, running);
    if (!plan.groups.length) {
      ElMessage.warning(retryNothingText(plan));
      return;
    }
    try {
      let first = '';
      for (const g of plan.groups) {
        const id = await driveApi.pushFiles<PushMessage>({ fileIds: g.fileIds, devices: g.devices, mode: g.mode, targetDir: g.targetDir }, applyPushEvent);
        if (!first) first = id;
      }
      pushDetail.value = await driveApi.getPushTask<PushTask>(first);
      drawerVisible.value = true;
      ElMessage.success(retryToast(plan));
    } catch (e) {
      ElMessage.error(String((e as Error)?.message ?? e));
    }
  }

  return { pushDetail, drawerVisible, applyPushEvent, startPush, retryFailedItems };
}
