// Backups of several instances and package downloads as task-center tasks: one row per instance or package,
// worked one after another; a cancel lets the running export finish (the box cannot stop it) but cancels the
// running download, whose partial stays for the next download of the same package.
import type { HostConfig } from '../../../api/box/types';
import { exportRoutine, isOutcomeUnknown, settleExport, type BackupBoxOps } from '../../../api/backup/routines';
import { runDownloads, type DownloadOps, type DownloadPackage } from '../../../api/backup/downloads';
import { PartialRecords } from '../../../api/backup/downloadResume';
import { errorText, type TaskRow } from './taskRecords';
import type { TaskCenterStore } from './taskCenter';

export interface BackupCloudJob {
  host: HostConfig;
  phones: { name: string; androidType?: string; label: string }[];
  names: string[] | null;
  onResult?: (r: { succeeded: { phoneName: string; packageName: string }[]; failed: { phoneName: string; message: string }[]; cancelled: boolean }) => void;
}

export interface BackupDownloadsJob {
  host: HostConfig;
  packages: DownloadPackage[];
  destDir: string;
  onResult?: (r: { done: { name: string; path: string; bytes: number; resumed: boolean }[]; failed: { name: string; message: string }[]; cancelled: boolean }) => void;
}

export const RESTARTED_NOTE = (name: string) => `「${name}」的残片不是这个备份包的（包已被覆盖或来自别的盒子），已删除并重新下载`;

export const SETTLING_STAGE = '结果未知，等盒子应答后核对备份包';

export function submitBackupCloud(store: TaskCenterStore, job: BackupCloudJob, ops: BackupBoxOps, settleLimitMs?: number): string {
  const task = store.createTask('backup-cloud', {
    title: `备份云机 ×${job.phones.length}`,
    target: job.phones.map((p) => p.name).join('、'),
    hostId: job.host.id,
    hostName: job.host.name,
    cancellable: true,
    stage: '备份中',
    rows: job.phones.map((p) => ({ key: p.name, label: p.label || p.name, status: 'queued', percent: 0 })),
  });
  const id = task.id;
  void (async () => {
    const succeeded: { phoneName: string; packageName: string }[] = [];
    const failed: { phoneName: string; message: string }[] = [];
    for (const [i, phone] of job.phones.entries()) {
      if (store.cancelRequested(id)) break;
      store.patchRow(id, phone.name, { status: 'running', percent: 0 });
      try {
        const r = await exportRoutine(ops, {
          host: job.host,
          phone,
          exportName: job.names?.[i] || undefined,
          onState: (s) => store.patchRow(id, phone.name, { percent: s.percent, stage: s.msg || s.stage }),
        });
        store.patchRow(id, phone.name, { status: 'success', percent: 100, result: r.exportName });
        succeeded.push({ phoneName: phone.name, packageName: r.exportName });
      } catch (e) {
        const message = errorText(e);
        let found: string | null = null;
        const listBackups = ops.listBackups;
        if (isOutcomeUnknown(e) && listBackups) {
          // The connection broke before the export's end: the row waits for review, and the box's store is read
          // (before the next instance, which the box would otherwise be asked to export meanwhile) until the
          // package shows.
          store.patchRow(id, phone.name, { status: 'needs-review', stage: SETTLING_STAGE, note: message });
          found = await settleExport({ listBackups }, job.host, e.lookup, { alive: () => !store.cancelRequested(id), limitMs: settleLimitMs });
        }
        if (found !== null) {
          store.patchRow(id, phone.name, { status: 'success', percent: 100, stage: '已在备份库找到', note: '', result: found });
          succeeded.push({ phoneName: phone.name, packageName: found });
        } else {
          store.patchRow(id, phone.name, isOutcomeUnknown(e) ? { status: 'needs-review', stage: '结果未知', note: message } : { status: 'failed', note: message });
          failed.push({ phoneName: phone.name, message });
        }
      }
    }
    const cancelled = store.cancelRequested(id);
    if (cancelled) store.cancelQueuedRows(id);
    else store.aggregate(id);
    job.onResult?.({ succeeded, failed, cancelled });
  })();
  return id;
}

export function submitBackupDownloads(
  store: TaskCenterStore,
  job: BackupDownloadsJob,
  ops: DownloadOps,
  records: PartialRecords = new PartialRecords(),
): string {
  const task = store.createTask('download-backup', {
    title: `下载备份包 ×${job.packages.length}`,
    target: job.packages.map((p) => p.name).join('、'),
    hostId: job.host.id,
    hostName: job.host.name,
    cancellable: true,
    rows: job.packages.map((p) => ({ key: p.name, label: p.name, sub: job.destDir, status: 'queued', percent: 0 })),
  });
  const id = task.id;
  const keyOf = (i: number) => job.packages[i].name;
  void (async () => {
    const out = await runDownloads(
      ops,
      { host: job.host, packages: job.packages, destDir: job.destDir },
      {
        cancelled: () => store.cancelRequested(id),
        transfer: (transferId) => store.setTransferId(id, transferId),
        row: (i, patch) => {
          const { restarted, ...rest } = patch;
          const row: Partial<TaskRow> = { ...rest };
          if (restarted) row.note = RESTARTED_NOTE(keyOf(i));
          store.patchRow(id, keyOf(i), row);
        },
      },
      records,
    );
    store.aggregate(id);
    job.onResult?.(out);
  })();
  return id;
}
