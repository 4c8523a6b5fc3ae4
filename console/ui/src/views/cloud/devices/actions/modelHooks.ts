// The devices page's phone-model entries: the V3 dialog (改机, 改机并重置, custom packs) and the V2 dialog open
// here, and what they confirm runs through the page's batch runner with the instances marked busy.
import { boxApi } from '../../../../api/box/boxApi';
import type { HostConfig } from '../../../../api/box/types';
import { isRunning, type Instance } from '../../../../api/devices/instance';
import { v2Operations } from '../../../../api/devices/instanceOps';
import { changeModelV3, NO_BOX, waitRandomTask } from '../../../../api/devices/changeModelSteps';
import type { V2Choice } from '../../../../api/devices/modelChoice';
import { exportLibraryPack, importModelPack } from '../../../../api/devices/modelPackCommands';
import { createPackImporter } from '../../../../api/devices/packImporter';
import type { PackCandidate } from '../../../../api/devices/packAssignment';
import type { ModelChoice } from '../../../../api/devices/phoneModels';
import { apiPortOf } from '../../../../api/devices/ports';
import { appendProfileUsageApi } from '../../../../api/profiles/realProfile';
import {
  openChangeModelDialog,
  openChangeModelV2Dialog,
  type CustomChoice,
  type ModelTarget,
} from '../../../../components/phoneModel/modelDialogs';
import { beginDeviceOp, endDeviceOp } from '../wall/busyOps';
import type { ActionItem, PickedCard } from './batchMenu';
import type { BatchRunner } from './batchRunner';
import { installHook } from './dialogHooks';
import { resetBody } from './lifecycleHooks';

export const V3_ONLY = '改机仅支持 V3 云机';
export const V3_HOST_GONE = '云机状态已变化（宿主未解析到），请刷新列表后重试';
export const NOT_RUNNING = '云机未运行，请先开机';
export const NO_PACK = '没有分配到机型包';

export interface ModelHookDeps {
  runner: BatchRunner<ActionItem>;
  hosts: () => HostConfig[];
  labelOf: (p: Instance) => string;
  reloadSlotStates: () => Promise<unknown>;
  notify: { warning: (t: string) => void };
}

type HookCall = { entry: string; host?: HostConfig; phone?: Instance; cards?: PickedCard[] };

const item = (host: HostConfig, phone: Instance, labelOf: (p: Instance) => string): ActionItem => ({ name: phone.name, label: labelOf(phone), host, phone });
const modelTarget = (i: ActionItem): ModelTarget => ({ key: i.phone.id, name: i.name, label: i.label, image: i.phone.image, hostId: i.host.id });
const isV3 = (p: Instance) => p.androidType === 'V3';

export function installModelHooks(deps: ModelHookDeps): () => void {
  const hostOf = (id: string) => deps.hosts().find((h) => h.id === id);

  // The busy marks go with the batch; a failed worker lifts its own.
  function run(title: string, items: ActionItem[], worker: (i: ActionItem) => Promise<unknown>, label?: string) {
    return deps.runner.runBatch(
      title,
      items,
      async (i) => {
        try {
          await worker(i);
        } catch (e) {
          endDeviceOp(i.name);
          throw e;
        }
      },
      {
        onStarted: () => beginDeviceOp(items.map((i) => i.name), 'change-model', label),
        onFinished: () => deps.reloadSlotStates().then(() => undefined, () => undefined),
      },
    );
  }

  function changeModel(items: ActionItem[], choice: ModelChoice) {
    const title = choice.resetAfter ? '改机并重置' : '改机';
    return run(
      title,
      items,
      (i) =>
        changeModelV3(i.name, i.host, choice, {
          hostKnown: (h) => !!hostOf(h.id),
          switchModel: (body, h) => boxApi.switchModel(body, h),
          reset: (_name, c, h) => {
            const r = resetBody(i.phone, c);
            return boxApi.put(r.path, r.body, h);
          },
        }),
      choice.resetAfter ? '正在改机并重置' : undefined,
    );
  }

  function customPacks(items: ActionItem[], choice: CustomChoice) {
    const importer = createPackImporter<{ key: string; host: HostConfig }>({
      importPack: (b, zipPath) => importModelPack(b.host, zipPath),
      localModels: async (b) => {
        const r = await boxApi.localPhoneModels(b.host);
        return (r?.list ?? []).map((m) => String(m?.name ?? '')).filter(Boolean);
      },
      exportPack: exportLibraryPack,
    });
    const packOf = new Map(choice.assignments.map((a) => [a.deviceId, a.pack] as [string, PackCandidate]));
    return run('自定义机型', items, async (i) => {
      if (!isRunning(i.phone)) throw new Error(NOT_RUNNING);
      const host = hostOf(i.host.id);
      if (!host) throw new Error(NO_BOX);
      const pack = packOf.get(i.phone.id);
      if (!pack) throw new Error(NO_PACK);
      const use = (ok: boolean, message?: string) =>
        pack.kind === 'library'
          ? appendProfileUsageApi({ profileId: pack.ref, device: i.name, hostIp: host.ip, apiPort: apiPortOf(i.phone), ok, ...(message ? { message } : {}) }).catch(() => undefined)
          : Promise.resolve();
      try {
        const localModel = await importer.localModelFor({ key: `${host.ip}:${host.port}`, host }, pack);
        await boxApi.switchModel({ name: i.name, localModel }, host);
      } catch (e) {
        await use(false, e instanceof Error ? e.message : String(e));
        throw e;
      }
      await use(true);
    });
  }

  async function openV3(c: HookCall) {
    let items: ActionItem[];
    if (c.cards) {
      const v3 = c.cards.filter((p) => p.running && isV3(p.running));
      if (!v3.length) return deps.notify.warning(V3_ONLY);
      if (v3.some((p) => !hostOf(p.host.id))) return deps.notify.warning(V3_HOST_GONE);
      items = v3.map((p) => item(p.host, p.running as Instance, deps.labelOf));
    } else if (c.host && c.phone) items = [item(c.host, c.phone, deps.labelOf)];
    else return;
    const boxes = [...new Map(items.map((i) => [i.host.id, hostOf(i.host.id)])).values()].filter((h): h is HostConfig => !!h);
    const choice = await openChangeModelDialog(items.map(modelTarget), boxes, c.entry === 'changeModelReset');
    if (!choice) return;
    if (choice.mode === 'model') await changeModel(items, choice);
    else await customPacks(items, choice);
  }

  function v2Worker(choice: V2Choice) {
    return async (i: ActionItem) => {
      const port = apiPortOf(i.phone);
      if (!port) throw new Error('无 API 端口');
      const host = hostOf(i.host.id);
      if (!host?.ip) throw new Error('设备所属盒子已不在列表中');
      if (choice.mode === 'random') {
        const r = await v2Operations.randomDevice(host.ip, port, {
          modelId: choice.modelId,
          language: choice.language,
          randomAbroad: choice.randomAbroad,
          modifyMac: choice.modifyMac,
          async: choice.asyncMode,
        });
        if (r.mode === 'async') await waitRandomTask(() => v2Operations.queryRandomTask(host.ip, port, r.taskId));
      } else await v2Operations.setCustomDevice(host.ip, port, choice.custom ?? {});
      if (choice.lat !== undefined && choice.lng !== undefined) await v2Operations.setLocation(host.ip, port, choice.lat, choice.lng);
    };
  }

  async function openV2(c: HookCall) {
    let items: ActionItem[];
    if (c.cards) {
      const others = c.cards.filter((p) => !isV3(p.running ?? p.phone));
      const running = others.filter((p) => p.running && !isV3(p.running));
      if (!others.length) return deps.notify.warning('所选云机中没有 V2 云机');
      if (!running.length) return deps.notify.warning('V2 改机需要云机处于运行状态');
      if (running.length < others.length) deps.notify.warning(`${others.length - running.length} 台离线云机已跳过`);
      items = running.map((p) => item(p.host, p.running as Instance, deps.labelOf));
    } else if (c.host && c.phone) items = [item(c.host, c.phone, deps.labelOf)];
    else return;
    const choice = await openChangeModelV2Dialog(items.map(modelTarget));
    if (choice) await run('改机（V2）', items, v2Worker(choice));
  }

  const stops = [installHook('changeModel', (c: HookCall) => void openV3(c)), installHook('changeModelOther', (c: HookCall) => void openV2(c))];
  return () => stops.forEach((s) => s());
}
