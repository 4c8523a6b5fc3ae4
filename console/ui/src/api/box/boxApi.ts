// The box client: one operation per box endpoint; every page reaches a box only through these.
import { createChannel, invoke, isDesktop, DESKTOP_ONLY_TEXT } from '../desktop';
import { BoxTransportError, transportText } from '../errors';
import { proxyFetch } from '../proxyFetch';
import type { BoxDeviceInfo } from './family';
import { boxRequest, boxRequestActive, resolveBox, type BoxInit } from './request';
import { boxStream, progressFrames, restoreFrames, upgradeFrames, type Frame, type FrameHandler } from './streams';
import { boxBaseUrl, type HostConfig } from './types';

type Host = HostConfig | null | undefined;

export interface InstanceList<T = Record<string, unknown>> {
  list: T[];
  count?: number;
}

const q = encodeURIComponent;
const json = (body: unknown): string => JSON.stringify(body);
const post = (body: unknown, timeoutMs?: number): BoxInit => ({ method: 'POST', body: json(body), ...(timeoutMs ? { timeoutMs } : {}) });
const put = (body: unknown, timeoutMs?: number): BoxInit => ({ method: 'PUT', body: json(body), ...(timeoutMs ? { timeoutMs } : {}) });
const timeout = (ms?: number | null): BoxInit => (ms ? { timeoutMs: ms } : {});
const call = <T>(host: Host, path: string, init: BoxInit = {}) => boxRequestActive<T>(host, path, init);

const REBOOT_RETRY = /404|405|method not allowed|not found/i;

export interface ProbeResult {
  reachable: boolean;
  latencyMs: number;
  status?: number;
  error?: string;
}

// GET /info without the envelope: any answer means reachable.
async function probeHost(host: Host, timeoutMs = 3000): Promise<ProbeResult> {
  const started = performance.now();
  try {
    const box = resolveBox(host);
    const res = await proxyFetch(boxBaseUrl(box) + '/info', { timeoutMs });
    return { reachable: true, latencyMs: Math.round(performance.now() - started), status: res.status };
  } catch (e) {
    return { reachable: false, latencyMs: Math.round(performance.now() - started), error: transportText(e) };
  }
}

function formOf(entries: [string, string | Blob, string?][]): FormData {
  const form = new FormData();
  for (const [name, value, filename] of entries) {
    if (typeof value === 'string') form.append(name, value);
    else form.append(name, value, filename ?? (value as File).name ?? 'blob');
  }
  return form;
}

// Desktop-only commands; their failures reach the caller as transport errors where the box was involved.
async function desktopTransfer<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
  try {
    return await invoke<T>(cmd, args);
  } catch (e) {
    throw new BoxTransportError(transportText(e), e);
  }
}

function desktopOnly<T>(cmd: string, args: Record<string, unknown>, fallback?: () => T): Promise<T> {
  if (!isDesktop()) return fallback ? Promise.resolve(fallback()) : Promise.reject(new Error(DESKTOP_ONLY_TEXT));
  return invoke<T>(cmd, args);
}

export const boxApi = {
  list: <T = Record<string, unknown>>(host?: Host, opts: BoxInit = {}) => call<InstanceList<T>>(host, '/android', opts),
  listIncludingStopped: <T = Record<string, unknown>>(host?: Host, opts: BoxInit = {}) =>
    call<InstanceList<T>>(host, '/android?running=false', opts),
  getByName: <T = Record<string, unknown>>(name: string, host?: Host) => call<InstanceList<T>>(host, `/android?name=${q(name)}`),
  deviceInfo: (host?: Host, opts: BoxInit = {}) => call<BoxDeviceInfo>(host, '/info/device', opts),
  getVersionInfo: (host?: Host, opts: BoxInit = {}) =>
    call<{ currentVersion: number; latestVersion: number }>(host, '/info', opts),
  probeHost,

  async rebootServer(host?: Host): Promise<void> {
    try {
      await call(host, '/server/device/reboot', { method: 'POST', timeoutMs: 30000 });
    } catch (e) {
      if (!(e instanceof Error) || !REBOOT_RETRY.test(e.message)) throw e;
      await call(host, '/server/device/reboot', { method: 'GET', timeoutMs: 30000 });
    }
  },
  upgradeServer: (host: Host, onProgress?: FrameHandler) =>
    boxStream(host, '/server/upgrade', 'GET', undefined, '在线更新', upgradeFrames(onProgress)),
  uploadUpgradePackage(host: HostConfig, file: Blob & { name?: string }) {
    if (!host) return Promise.reject(new Error('未配置宿主机'));
    return boxRequest(host, '/server/upgrade/upload', { method: 'POST', body: formOf([['file', file]]), timeoutMs: 120000 });
  },

  start: (name: string, host?: Host) => call(host, '/android/start', post({ name }, 60000)),
  stop: (name: string, host?: Host) => call(host, '/android/stop', post({ name }, 60000)),
  restart: (name: string, host?: Host) => call(host, '/android/restart', post({ name }, 90000)),
  remove: (name: string, host?: Host) => call(host, `/android?name=${q(name)}`, { method: 'DELETE', timeoutMs: 60000 }),
  rename: (name: string, newName: string, host?: Host) => call(host, '/android/rename', post({ name, newName })),
  reset: (body: unknown, host?: Host) => call(host, '/android', put(body, 120000)),
  resetV2: (body: unknown, host?: Host) => call(host, '/androidV2', put(body, 120000)),
  switchModel: (body: unknown, host?: Host) => call(host, '/android/switchModel', post(body, 120000)),
  switchImage: (body: unknown, host?: Host) => call(host, '/android/switchImage', post(body, 120000)),
  changeImage: (body: unknown, host?: Host) => call(host, '/android/change-image', post(body, 60000)),
  batchInstallApk: ({ v3, apkUrls, containerNames }: { v3: boolean; apkUrls: string[]; containerNames: string[] }, host?: Host) =>
    call<{ taskId: string; message: string }>(
      host,
      v3 ? '/android/batchInstallApk' : '/androidV2/batchInstallApk',
      post({ apkUrls, containerNames, grantPermissions: true }, 120000),
    ),
  modifyInfo: (body: unknown, host?: Host) => call(host, '/android/modifyInfo', post(body, 60000)),
  create: <T = unknown>(body: unknown, host?: Host) => call<T>(host, '/android', post(body, 120000)),
  createV2: <T = unknown>(body: unknown, host?: Host) => call<T>(host, '/androidV2', post(body, 120000)),
  bootStatus: (
    name: string,
    { host, isBlock = false, timeoutSec = 120, initDevinfo = false }: { host?: Host; isBlock?: boolean; timeoutSec?: number; initDevinfo?: boolean } = {},
  ) =>
    call<{ bootStatus: number }>(
      host,
      `/android/bootStatus/${q(name)}?isblock=${isBlock ? 1 : 0}&timeout=${timeoutSec}` + (initDevinfo ? '&init_devinfo=1' : ''),
    ),
  taskStatus: (taskId: string, host?: Host) =>
    call<{ status: unknown; successNames: string[]; failedMap: Record<string, string> }>(host, `/android/task-status?taskId=${q(taskId)}`),
  batchUploadFile: (names: string[], files: (Blob & { name?: string })[], targetDir = '/sdcard/upload', host?: Host) =>
    call(host, '/android/batchUploadFile', {
      method: 'POST',
      timeoutMs: 120000,
      body: formOf([...files.map((f): [string, Blob] => ['files', f]), ['containerNames', names.join(',')], ['targetDir', targetDir]]),
    }),
  onlinePhoneModels: (host?: Host, timeoutMs?: number) => call<{ list: unknown[] }>(host, '/android/phoneModel', timeout(timeoutMs)),
  localPhoneModels: (host?: Host, timeoutMs?: number) =>
    call<{ list: { name: string }[] }>(host, '/phoneModel', timeout(timeoutMs)),
  images: <T = unknown>(host?: Host) => call<T>(host, '/android/image'),
  pullImage: (imageUrl: string, onProgress?: FrameHandler, host?: Host) =>
    boxStream(host, '/android/pullImage', 'POST', { imageUrl }, 'pullImage', progressFrames({ fallback: '镜像拉取失败', keys: ['msg', 'message'], stageError: false, onProgress })),
  copyContainer: (
    { sourceName, indexNum, count }: { sourceName: string; indexNum: number; count: number },
    onProgress?: FrameHandler,
    v2 = false,
    host?: Host,
  ) =>
    boxStream(
      host,
      `${v2 ? '/androidV2' : '/android'}/copy?name=${q(sourceName)}&indexNum=${q(String(indexNum))}&count=${q(String(count))}`,
      'GET',
      undefined,
      'copyContainer',
      progressFrames({ fallback: '复制云机失败', keys: ['message'], stageError: false, onProgress }),
    ),
  countryCode: <T = unknown>(host?: Host, timeoutMs?: number) => call<T>(host, '/android/countryCode', timeout(timeoutMs)),
  exec: <T = unknown>(name: string, command: string, host?: Host) => call<T>(host, '/android/exec', post({ name, command })),
  listBackups: <T = Record<string, unknown>>(name?: string | null, host?: Host, opts: BoxInit = {}) =>
    call<{ list: T[] }>(host, name ? `/backup?name=${q(name)}` : '/backup', opts),
  deleteBackup: (name: string, host?: Host) => call(host, `/backup?name=${q(name)}`, { method: 'DELETE' }),
  exportContainer: (body: unknown, onProgress?: FrameHandler, v2 = false, host?: Host) =>
    boxStream(host, v2 ? '/androidV2/export' : '/android/export', 'POST', body, 'exportContainer', progressFrames({ fallback: '导出失败', keys: ['msg'], stageError: true, onProgress })),
  exportContainerToOss: (body: unknown, v2 = false, host?: Host) =>
    call(host, v2 ? '/androidV2/exportToOss' : '/android/exportToOss', post(body, 120000)),
  importLocal: (body: unknown, host?: Host, onProgress?: FrameHandler) =>
    boxStream(host, '/android/importLocal', 'POST', body, 'restoreContainer', restoreFrames(onProgress)),
  importContainerByUrl: (body: unknown, v2 = false, host?: Host, onProgress?: FrameHandler) =>
    boxStream(host, v2 ? '/androidV2/importByUrl' : '/android/importByUrl', 'POST', body, 'restoreContainer', restoreFrames(onProgress)),
  importContainerFromFile(file: Blob & { name?: string }, fields: Record<string, unknown> = {}, host?: Host) {
    const entries: [string, string | Blob][] = [['file', file]];
    for (const [k, v] of Object.entries(fields)) {
      if (v === null || v === undefined) continue;
      entries.push([k, typeof v === 'object' ? JSON.stringify(v) : String(v)]);
    }
    return call(host, '/android/importLegacy', { method: 'POST', body: formOf(entries), timeoutMs: 120000 });
  },

  rpaConnect: <T = unknown>(name: string, host?: Host) => call<T>(host, '/rpa/connect', post({ name })),
  rpaDisconnect: (name: string, host?: Host) => call(host, '/rpa/disconnect', post({ name })),
  rpaClick: (name: string, x: number, y: number, host?: Host) => call(host, '/rpa/click', post({ name, x, y })),
  rpaSwipe: (name: string, x1: number, y1: number, x2: number, y2: number, duration?: number, host?: Host) =>
    call(host, '/rpa/swipe', post({ name, x1, y1, x2, y2, duration: duration || 300 })),
  rpaInput: (name: string, text: string, host?: Host) => call(host, '/rpa/input_text', post({ name, text })),
  rpaKey: (name: string, key: unknown, host?: Host) => call(host, '/rpa/key', post({ name, key })),
  rpaDumpUi: <T = unknown>(name: string, host?: Host) => call<T>(host, '/rpa/dump_ui', post({ name })),
  rpaOpenApp: (name: string, packageName: string, host?: Host) => call(host, '/rpa/open_app', post({ name, packageName })),
  rpaStopApp: (name: string, packageName: string, host?: Host) => call(host, '/rpa/stop_app', post({ name, packageName })),

  get: <T = unknown>(path: string, host?: Host) => call<T>(host, path),
  post: <T = unknown>(path: string, body: unknown, host?: Host) => call<T>(host, path, { method: 'POST', body: json(body) }),
  put: <T = unknown>(path: string, body: unknown, host?: Host) => call<T>(host, path, { method: 'PUT', body: json(body) }),
  delete: <T = unknown>(path: string, host?: Host) => call<T>(host, path, { method: 'DELETE' }),

  downloadBackupToDir(
    { host, name, destDir, transferId }: { host: HostConfig; name: string; destDir: string; transferId: string },
    onProgress?: (m: unknown) => void,
  ) {
    if (!isDesktop()) return Promise.reject(new Error('下载备份包到本机仅支持桌面端'));
    return desktopTransfer<{ path: string; bytes: number; resumed: boolean }>('backup_download', {
      host: boxBaseUrl(host),
      name,
      destDir,
      transferId,
      onProgress: createChannel((m) => onProgress?.(m)),
    });
  },
  async importBackupStream(
    {
      host,
      v2,
      filePath,
      filename,
      options,
      transferId,
    }: { host: HostConfig; v2: boolean; filePath: string; filename: string; options?: Record<string, unknown>; transferId: string },
    onProgress?: (m: unknown) => void,
    onFrame?: (block: string) => void,
  ) {
    if (!isDesktop()) throw new Error('上传备份包恢复仅支持桌面端');
    let failure: { error: unknown } | null = null;
    const frames = createChannel<string>((block) => {
      if (failure) return;
      try {
        onFrame?.(block);
      } catch (error) {
        failure = { error };
      }
    });
    const result = await desktopTransfer<{ name?: string }>('backup_import_stream', {
      host: boxBaseUrl(host),
      v2,
      filePath,
      filename,
      options: options ?? {},
      transferId,
      onProgress: createChannel((m) => onProgress?.(m)),
      onFrame: frames,
    });
    if (failure) throw (failure as { error: unknown }).error;
    return result;
  },
  cancelBackupTransfer: (transferId: string) => desktopOnly<void>('backup_cancel_transfer', { transferId }, () => undefined),
  clearBackupTransfer: (transferId: string) => desktopOnly<void>('backup_clear_transfer', { transferId }, () => undefined),
  inspectBackupDir: (dir: string) =>
    desktopOnly<{ freeBytes: number; partials: unknown[] }>('backup_inspect_dir', { dir }, () => ({ freeBytes: 0, partials: [] })),
  removeBackupPartial: (dir: string, name: string) => desktopOnly<void>('backup_remove_partial', { dir, name }),
  revealBackupFile: (path: string) => desktopOnly<void>('backup_reveal_file', { path }),
};

export type { Frame, FrameHandler };
