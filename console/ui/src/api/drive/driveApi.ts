// The drive command layer: the only way the interface reaches the console's file store. The first command of
// a page's life waits for the drive's start-up status; a failed check is repeated by the next call.
import { createChannel, invoke } from '../desktop';

export interface DriveFile {
  id: string;
  originalName: string;
  name: string;
  ext: string;
  category: string;
  mime: string;
  size: number;
  sha256: string;
  storagePath: string;
  thumbPath: string | null;
  thumbAbs: string | null;
  fileAbs: string;
  width: number | null;
  height: number | null;
  durationMs: number | null;
  fileMtime: string | null;
  source: string;
  status: string;
  createdAt: string;
  updatedAt: string;
  apk?: {
    appName: string;
    packageName: string;
    versionName: string | null;
    versionCode: number | string | null;
    iconPath: string | null;
    minSdk: number | null;
    targetSdk: number | null;
  } | null;
}

export interface DriveConfig {
  storageRoot: string;
  diskFreeBytes: number;
}

export interface CategoryStat {
  code: string;
  count: number;
  size: number;
}

export const DRIVE_NOT_READY = '云盘尚在初始化，请检查存储目录和系统访问授权后刷新；RPA基础功能仍可使用。';

let ready: Promise<void> | null = null;

function ensureReady(): Promise<void> {
  if (!ready) {
    ready = invoke<{ status: string; error: string | null }>('drive_runtime_status').then((s) => {
      if (s?.status !== 'ready') throw s?.error || DRIVE_NOT_READY;
    });
    ready.catch(() => (ready = null));
  }
  return ready;
}

// For tests: the next call checks the status again.
export function resetDriveReady(): void {
  ready = null;
}

async function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  await ensureReady();
  return invoke<T>(cmd, args);
}

export const driveApi = {
  getConfig: () => call<DriveConfig>('drive_get_config'),
  setStorageRoot: (root: string) => call<void>('drive_set_storage_root', { root }),
  listFiles: (q: { category?: string | null; keyword?: string | null; sort?: string | null; page?: number; pageSize?: number }) =>
    call<{ list: DriveFile[]; total: number; page: number; pageSize: number }>('drive_list_files', {
      category: q.category ?? null,
      keyword: q.keyword ?? null,
      sort: q.sort ?? null,
      page: q.page ?? 1,
      pageSize: q.pageSize ?? 60,
    }),
  categoryStats: () => call<CategoryStat[]>('drive_category_stats'),
  getFile: (id: string) => call<DriveFile>('drive_get_file', { id }),
  uploadFiles: <M>(paths: string[], onEvent: (m: M) => void) =>
    call<unknown[]>('drive_upload_files', { paths, onEvent: createChannel<M>(onEvent) }),
  renameFile: (id: string, newName: string) => call<void>('drive_rename_file', { id, newName }),
  deleteFiles: (ids: string[]) => call<number>('drive_delete_files', { ids }),
  exportFiles: (ids: string[], destDir: string) => call<unknown[]>('drive_export_files', { ids, destDir }),
  openFile: (id: string) => call<void>('drive_open_file', { id }),
  revealFile: (id: string) => call<void>('drive_reveal_file', { id }),
  rescan: <M>(onEvent: (m: M) => void) => call<void>('drive_rescan', { onEvent: createChannel<M>(onEvent) }),
  pushFiles: <M>(q: { fileIds: string[]; devices: unknown[]; mode: string; targetDir: string | null }, onEvent: (m: M) => void) =>
    call<string>('drive_push_files', { ...q, onEvent: createChannel<M>(onEvent) }),
  listPushTasks: (page = 1, pageSize = 20) => call<{ list: unknown[]; total?: number }>('drive_list_push_tasks', { page, pageSize }),
  getPushTask: <T>(id: string) => call<T>('drive_get_push_task', { id }),
  cancelPushTask: (id: string) => call<void>('drive_cancel_push_task', { id }),
};
