// Installs a package into one instance: the console stages the bytes, serves them to the box on the local
// network, asks the box to install and follows its task. The served package and its staged copy are withdrawn
// in every outcome.
import { errorMessage } from '../../errors';
import { INSTALL_UNCONFIRMED, INSTALL_WAIT_MS, installVerdict, serveName, type TaskStatusReply } from './fileRules';
import type { Random } from '../../../utils/randomSource';

export interface InstallDeps {
  invoke: <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;
  batchInstallApk: (body: { v3: boolean; apkUrls: string[]; containerNames: string[] }) => Promise<{ taskId?: string; message?: string } | null | undefined>;
  taskStatus: (taskId: string) => Promise<TaskStatusReply>;
  sleep: (ms: number) => Promise<void>;
  now: () => number;
  random: Random;
}

export interface InstallTarget {
  name: string;
  hostIp: string;
  v3: boolean;
}

export async function installPackage(deps: InstallDeps, t: InstallTarget, file: { name: string; dataB64: string }): Promise<void> {
  if (!t.hostIp) throw new Error('未解析到该云机所属的盒子，无法安装');
  const staged = await deps.invoke<string>('stage_local_upload', { name: file.name, dataB64: file.dataB64 });
  let token = '';
  try {
    const served = await deps.invoke<{ token: string; url: string }>('serve_local_file', { absPath: staged, serveName: serveName(deps.now(), deps.random), hostIp: t.hostIp });
    token = served.token;
    const reply = await deps.batchInstallApk({ v3: t.v3, apkUrls: [served.url], containerNames: [t.name] });
    const taskId = reply?.taskId;
    if (!taskId) throw new Error(reply?.message || '盒子未返回安装任务 id');
    const end = deps.now() + INSTALL_WAIT_MS;
    while (deps.now() < end) {
      await deps.sleep(1000);
      let status: TaskStatusReply;
      try {
        status = await deps.taskStatus(taskId);
      } catch {
        continue;
      }
      const v = installVerdict(status ?? {});
      if (v && 'done' in v) return;
      if (v) throw new Error(v.failed);
    }
    throw new Error(INSTALL_UNCONFIRMED);
  } finally {
    if (token) await deps.invoke('stop_serving_local_file', { token }).catch(() => undefined);
    await deps.invoke('remove_staged_upload', { path: staged }).catch(() => undefined);
  }
}

export const installErrorText = (e: unknown): string => errorMessage(e) || '安装失败，请重试';
