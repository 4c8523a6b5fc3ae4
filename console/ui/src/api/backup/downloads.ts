// Downloads of backup packages to a folder of the computer, one after another, through the console's
// resumable transfer. A partial left by another package of the same name (overwritten on the box, or of
// another box) is removed first, so old and new bytes never make one file.
import type { HostConfig } from '../box/types';
import { newTransferId } from './routines';
import { PartialRecords, resumeDecision } from './downloadResume';

export interface DownloadOps {
  downloadBackupToDir(
    req: { host: HostConfig; name: string; destDir: string; transferId: string },
    onProgress?: (m: unknown) => void,
  ): Promise<{ path: string; bytes: number; resumed: boolean }>;
  clearBackupTransfer(transferId: string): Promise<void>;
  inspectBackupDir(dir: string): Promise<{ freeBytes: number; partials: unknown[] }>;
  removeBackupPartial(dir: string, name: string): Promise<void>;
}

export interface DownloadPackage {
  name: string;
  size: string;
  mtimestamp: number;
}

export interface DownloadRow {
  key: string;
  status: 'queued' | 'running' | 'success' | 'failed' | 'cancelled';
  percent: number;
  speedBps: number;
  sub: string;
  note: string;
  resumed: boolean;
  restarted: boolean;
  bytes: number;
}

export interface DownloadOutcome {
  done: { name: string; path: string; bytes: number; resumed: boolean }[];
  failed: { name: string; message: string }[];
  cancelled: boolean;
}

// One package: a new transfer id unless given; the transfer is cleared afterwards in every case.
export async function downloadOne(
  ops: DownloadOps,
  req: { host: HostConfig; name: string; destDir: string; transferId?: string },
  onProgress?: (p: { transferred: number; total: number; speedBps: number }) => void,
) {
  const transferId = req.transferId ?? newTransferId();
  try {
    return await ops.downloadBackupToDir({ host: req.host, name: req.name, destDir: req.destDir, transferId }, (m) =>
      onProgress?.(m as { transferred: number; total: number; speedBps: number }),
    );
  } finally {
    await ops.clearBackupTransfer(transferId).catch(() => {});
  }
}

// Removes the partial of `pkg` unless it was started for this very package; records the new start.
export async function prepareResume(ops: DownloadOps, records: PartialRecords, host: HostConfig, pkg: DownloadPackage, destDir: string): Promise<boolean> {
  let partials: { name?: string; target?: string }[] = [];
  try {
    partials = ((await ops.inspectBackupDir(destDir))?.partials ?? []) as { name?: string; target?: string }[];
  } catch {
    partials = [];
  }
  const target = { box: host.id, name: pkg.name, mtimestamp: Number(pkg.mtimestamp), size: String(pkg.size) };
  const has = partials.some((p) => p.target === pkg.name || p.name === `${pkg.name}.part`);
  const decision = resumeDecision(has, records.get(destDir, pkg.name), target);
  if (decision === 'restart') await ops.removeBackupPartial(destDir, `${pkg.name}.part`).catch(() => {});
  records.started(destDir, target);
  return decision === 'restart';
}

// Where a run of downloads reports: the rows by index, the transfer now running (so a cancel reaches it), and
// whether a cancel was asked.
export interface DownloadSink {
  cancelled(): boolean;
  transfer(transferId: string | null): void;
  row(index: number, patch: Partial<DownloadRow>): void;
}

export const SPEED_REFRESH_MS = 500;

export async function runDownloads(
  ops: DownloadOps,
  input: { host: HostConfig; packages: DownloadPackage[]; destDir: string },
  sink: DownloadSink,
  records: PartialRecords = new PartialRecords(),
): Promise<DownloadOutcome> {
  const out: DownloadOutcome = { done: [], failed: [], cancelled: false };
  let i = 0;
  for (; i < input.packages.length; i++) {
    const pkg = input.packages[i];
    if (sink.cancelled()) {
      out.cancelled = true;
      break;
    }
    const restarted = await prepareResume(ops, records, input.host, pkg, input.destDir);
    const transferId = newTransferId();
    sink.transfer(transferId);
    sink.row(i, { status: 'running', restarted });
    try {
      // A message comes per MiB; the row changes only when its percent does, its speed at most a few times a
      // second, so a fast download does not keep the page busy redrawing the same row.
      let shown = { percent: -1, at: -Infinity };
      const r = await downloadOne(ops, { host: input.host, name: pkg.name, destDir: input.destDir, transferId }, (p) => {
        const percent = p.total > 0 ? Math.min(99, Math.round((p.transferred / p.total) * 100)) : 0;
        const at = performance.now();
        if (percent === shown.percent && at - shown.at < SPEED_REFRESH_MS) return;
        shown = { percent, at };
        sink.row(i, { percent, speedBps: p.speedBps ?? 0 });
      });
      sink.row(i, { status: 'success', percent: 100, sub: r.path, resumed: r.resumed, bytes: r.bytes });
      records.forget(input.destDir, pkg.name);
      out.done.push({ name: pkg.name, ...r });
    } catch (e) {
      const message = e instanceof Error ? e.message : String(e);
      if (message.includes('已取消')) {
        sink.row(i, { status: 'cancelled' });
        out.cancelled = true;
        i += 1;
        break;
      }
      sink.row(i, { status: 'failed', note: message });
      out.failed.push({ name: pkg.name, message });
    } finally {
      sink.transfer(null);
    }
  }
  if (out.cancelled) for (; i < input.packages.length; i++) sink.row(i, { status: 'cancelled' });
  return out;
}
