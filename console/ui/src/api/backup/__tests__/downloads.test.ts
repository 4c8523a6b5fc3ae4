import { describe, expect, it, vi } from 'vitest';
import { runDownloads, SPEED_REFRESH_MS, type DownloadOps, type DownloadRow } from '../downloads';
import { PartialRecords } from '../downloadResume';

const host = { id: 'b1', name: 'box', ip: '127.0.0.9', port: 8000 };

function memory() {
  const data = new Map<string, string>();
  return new PartialRecords({ getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) });
}

function fakeOps(partials: string[], fail: Record<string, string> = {}) {
  const removed: string[] = [];
  const cleared: string[] = [];
  const ops: DownloadOps = {
    downloadBackupToDir: vi.fn(async ({ name, destDir }, onProgress) => {
      onProgress?.({ transferred: 50, total: 100, speedBps: 10 });
      if (fail[name]) throw new Error(fail[name]);
      return { path: `${destDir}/${name}`, bytes: 100, resumed: partials.includes(name) && !removed.includes(`${name}.part`) };
    }),
    clearBackupTransfer: vi.fn(async (id: string) => void cleared.push(id)),
    inspectBackupDir: vi.fn(async () => ({ freeBytes: 0, partials: partials.map((n) => ({ name: `${n}.part`, target: n, bytes: 5 })) })),
    removeBackupPartial: vi.fn(async (_d: string, n: string) => void removed.push(n)),
  };
  return { ops, removed, cleared };
}

// Rows and the transfer as a task would keep them.
function sink(n: number, cancelAt: number | null = null) {
  const rows: Partial<DownloadRow>[] = Array.from({ length: n }, () => ({ status: 'queued', percent: 0 }));
  const transfers: (string | null)[] = [];
  return {
    rows,
    transfers,
    sink: {
      cancelled: () => cancelAt !== null && transfers.filter(Boolean).length >= cancelAt,
      transfer: (id: string | null) => void transfers.push(id),
      row: (i: number, patch: Partial<DownloadRow>) => void Object.assign(rows[i], patch),
    },
  };
}

describe('package downloads', () => {
  const pkgs = [
    { name: 'a.tar.gz', size: '5M', mtimestamp: 100 },
    { name: 'b.tar.gz', size: '5M', mtimestamp: 100 },
    { name: 'c.tar.gz', size: '5M', mtimestamp: 100 },
  ];

  it('resumes its own partial and starts over on a foreign one', async () => {
    const records = memory();
    records.started('/d', { box: 'b1', name: 'a.tar.gz', mtimestamp: 100, size: '5M' });
    records.started('/d', { box: 'b1', name: 'b.tar.gz', mtimestamp: 99, size: '5M' }); // overwritten since
    const { ops, removed, cleared } = fakeOps(['a.tar.gz', 'b.tar.gz']);
    const { rows, sink: to } = sink(3);
    const out = await runDownloads(ops, { host, packages: pkgs, destDir: '/d' }, to, records);
    expect(removed).toEqual(['b.tar.gz.part']);
    expect(out.done.map((d) => [d.name, d.resumed])).toEqual([['a.tar.gz', true], ['b.tar.gz', false], ['c.tar.gz', false]]);
    expect(rows.map((r) => [r.status, r.percent, r.restarted])).toEqual([['success', 100, false], ['success', 100, true], ['success', 100, false]]);
    expect(cleared).toHaveLength(3);
    expect(records.get('/d', 'a.tar.gz')).toBeUndefined();
  });

  it('a cancel stops the queue and keeps the partial for its own package', async () => {
    const records = memory();
    const { ops, removed } = fakeOps([], { 'b.tar.gz': '已取消' , 'a.tar.gz': '盒子返回 HTTP 500' });
    const { rows, transfers, sink: to } = sink(3);
    const out = await runDownloads(ops, { host, packages: pkgs, destDir: '/d' }, to, records);
    expect(out).toMatchObject({ cancelled: true, failed: [{ name: 'a.tar.gz', message: '盒子返回 HTTP 500' }] });
    expect(rows.map((r) => r.status)).toEqual(['failed', 'cancelled', 'cancelled']);
    expect(records.get('/d', 'b.tar.gz')).toEqual({ box: 'b1', name: 'b.tar.gz', mtimestamp: 100, size: '5M' });
    expect(removed).toEqual([]);
    expect(transfers.filter(Boolean)).toHaveLength(2);
    expect(transfers.at(-1)).toBeNull();
  });

  it('a cancel asked between packages starts no further one', async () => {
    const { ops } = fakeOps([]);
    const { rows, sink: to } = sink(3, 1);
    const out = await runDownloads(ops, { host, packages: pkgs, destDir: '/d' }, to, memory());
    expect(out).toMatchObject({ cancelled: true, done: [{ name: 'a.tar.gz' }] });
    expect(rows.map((r) => r.status)).toEqual(['success', 'cancelled', 'cancelled']);
    expect(ops.downloadBackupToDir).toHaveBeenCalledTimes(1);
  });

  it('a row changes with its percent, its speed at most every half second', async () => {
    const clock = vi.spyOn(performance, 'now').mockReturnValue(1000);
    const patches: Partial<DownloadRow>[] = [];
    const ops = fakeOps([]).ops;
    ops.downloadBackupToDir = vi.fn(async ({ name, destDir }, onProgress) => {
      // 1 GiB a MiB at a time, all within one instant: one patch per percent.
      for (let mib = 1; mib <= 1024; mib += 1) onProgress?.({ transferred: mib * 1048576, total: 1024 * 1048576, speedBps: mib });
      // Later, the same percent again: a speed update once the half second has passed.
      clock.mockReturnValue(1000 + SPEED_REFRESH_MS - 1);
      onProgress?.({ transferred: 1024 * 1048576, total: 1024 * 1048576, speedBps: 7 });
      clock.mockReturnValue(1000 + SPEED_REFRESH_MS);
      onProgress?.({ transferred: 1024 * 1048576, total: 1024 * 1048576, speedBps: 8 });
      return { path: `${destDir}/${name}`, bytes: 1, resumed: false };
    });
    const to = { cancelled: () => false, transfer: () => {}, row: (_i: number, p: Partial<DownloadRow>) => void patches.push(p) };
    await runDownloads(ops, { host, packages: pkgs.slice(0, 1), destDir: '/d' }, to, memory());
    clock.mockRestore();
    const progress = patches.filter((p) => p.status === undefined);
    expect(progress.map((p) => p.percent)).toEqual([...Array.from({ length: 100 }, (_, i) => i), 99]);
    expect(progress.at(-1)?.speedBps).toBe(8);
  });
});
