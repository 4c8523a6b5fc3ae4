import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { useTaskCenterStore } from '../taskCenter';
import { submitBackupCloud, submitBackupDownloads, RESTARTED_NOTE } from '../backupJobs';
import { PartialRecords } from '../../../../api/backup/downloadResume';
import type { BackupBoxOps } from '../../../../api/backup/routines';
import type { DownloadOps } from '../../../../api/backup/downloads';

const host = { id: 'b1', name: 'box', ip: '127.0.0.9', port: 8000 };

beforeEach(() => setActivePinia(createPinia()));

function memory() {
  const data = new Map<string, string>();
  return new PartialRecords({ getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) });
}

// An export that waits for `release` before completing, so a cancel can land while the first one runs.
function exportBox(fail: Record<string, string> = {}) {
  const started: string[] = [];
  let release: () => void = () => undefined;
  const gate = new Promise<void>((r) => (release = r));
  const ops = {
    exportContainer: vi.fn(async (body: { name: string; exportName?: string }, onFrame: (f: Record<string, unknown>) => void) => {
      started.push(body.name);
      onFrame({ stage: 'pack', msg: '打包中', current: 5, total: 10 });
      if (started.length === 1) await gate;
      if (fail[body.name]) throw new Error(fail[body.name]);
      onFrame({ stage: 'complete', exportName: body.exportName ?? `${body.name}-auto` });
    }),
  } as unknown as BackupBoxOps;
  return { ops, started, release: () => release() };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('backups of several instances as a task', () => {
  const phones = ['a', 'b', 'c'].map((n) => ({ name: n, androidType: 'V3', label: `L-${n}` }));

  it('backs up one after another with the given names; a failure does not stop the rest', async () => {
    const s = useTaskCenterStore();
    const box = exportBox({ b: '导出失败' });
    const onResult = vi.fn();
    const id = submitBackupCloud(s, { host, phones, names: ['p-a', 'p-b', 'p-c'], onResult }, box.ops);
    expect(s.find(id)).toMatchObject({ type: 'backup-cloud', title: '备份云机 ×3', target: 'a、b、c', hostId: 'b1' });
    await settle();
    expect(s.find(id)!.rows![0]).toMatchObject({ status: 'running', percent: 90, stage: '打包中', label: 'L-a' });
    box.release();
    await vi.waitFor(() => expect(onResult).toHaveBeenCalled());
    expect(s.find(id)!.rows!.map((r) => [r.status, r.result ?? r.note])).toEqual([
      ['success', 'p-a'],
      ['failed', '导出失败'],
      ['success', 'p-c'],
    ]);
    expect(s.find(id)!.status).toBe('partial');
    expect(onResult.mock.calls[0][0]).toMatchObject({ succeeded: [{ phoneName: 'a', packageName: 'p-a' }, { phoneName: 'c' }], failed: [{ phoneName: 'b' }], cancelled: false });
  });

  it('a cancel lets the running export finish and cancels the queued ones', async () => {
    const s = useTaskCenterStore();
    const box = exportBox();
    const onResult = vi.fn();
    const id = submitBackupCloud(s, { host, phones, names: null, onResult }, box.ops);
    await settle();
    s.cancelTask(id);
    box.release();
    await vi.waitFor(() => expect(onResult).toHaveBeenCalled());
    expect(box.started).toEqual(['a']);
    expect(s.find(id)!.rows!.map((r) => r.status)).toEqual(['success', 'cancelled', 'cancelled']);
    expect(s.find(id)!.status).toBe('partial');
    expect(onResult.mock.calls[0][0]).toMatchObject({ cancelled: true, succeeded: [{ phoneName: 'a', packageName: 'a-auto' }] });
  });
});

describe('package downloads as a task', () => {
  const packages = [
    { name: 'a.tar.gz', size: '5M', mtimestamp: 100 },
    { name: 'b.tar.gz', size: '5M', mtimestamp: 100 },
  ];

  function downloadBox(partials: string[], onStart?: (name: string) => Promise<void>) {
    const cancelled: string[] = [];
    const ops: DownloadOps = {
      downloadBackupToDir: vi.fn(async ({ name, destDir }, onProgress) => {
        onProgress?.({ transferred: 25, total: 100, speedBps: 2 * 1048576 });
        await onStart?.(name);
        return { path: `${destDir}/${name}`, bytes: 100, resumed: false };
      }),
      clearBackupTransfer: vi.fn(async () => undefined),
      inspectBackupDir: vi.fn(async () => ({ freeBytes: 0, partials: partials.map((n) => ({ name: `${n}.part`, target: n, bytes: 5 })) })),
      removeBackupPartial: vi.fn(async () => undefined),
    };
    return { ops, cancelled };
  }

  it('saves each package, notes a partial that was started over, and reports the result', async () => {
    const s = useTaskCenterStore();
    const { ops } = downloadBox(['b.tar.gz']);
    const onResult = vi.fn();
    const id = submitBackupDownloads(s, { host, packages, destDir: '/d', onResult }, ops, memory());
    expect(s.find(id)).toMatchObject({ type: 'download-backup', title: '下载备份包 ×2', cancellable: true });
    await vi.waitFor(() => expect(onResult).toHaveBeenCalled());
    expect(s.find(id)!.rows!.map((r) => [r.status, r.sub, r.note])).toEqual([
      ['success', '/d/a.tar.gz', undefined],
      ['success', '/d/b.tar.gz', RESTARTED_NOTE('b.tar.gz')],
    ]);
    expect(s.find(id)!.status).toBe('success');
    expect(onResult.mock.calls[0][0].done).toHaveLength(2);
  });

  it('a cancel reaches the running transfer; the rest are cancelled', async () => {
    const s = useTaskCenterStore();
    let id = '';
    const cancelTransfer = vi.fn();
    const { ops } = downloadBox([], async (name) => {
      if (name !== 'a.tar.gz') return;
      s.cancelTask(id, cancelTransfer);
      throw new Error('下载已取消');
    });
    const onResult = vi.fn();
    id = submitBackupDownloads(s, { host, packages, destDir: '/d', onResult }, ops, memory());
    await vi.waitFor(() => expect(onResult).toHaveBeenCalled());
    expect(cancelTransfer).toHaveBeenCalledTimes(1);
    expect(s.find(id)!.rows!.map((r) => r.status)).toEqual(['cancelled', 'cancelled']);
    expect(s.find(id)!.status).toBe('cancelled');
    expect(ops.downloadBackupToDir).toHaveBeenCalledTimes(1);
  });
});
