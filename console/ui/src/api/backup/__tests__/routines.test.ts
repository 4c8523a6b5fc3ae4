import { describe, expect, it, vi } from 'vitest';
import { restoreOneSlot, type SlotRestoreSteps } from '../slotRestore';
import { EXPORT_NO_COMPLETE, IMPORT_NO_COMPLETE, NeedsUploadError, exportRoutine, restoreRoutine, waitForBoot, type BackupBoxOps } from '../routines';

const host = { id: 'b1', name: 'box', ip: '127.0.0.9', port: 8000 };
type Frame = Record<string, unknown>;

function fakeBox(over: Partial<BackupBoxOps> = {}) {
  const calls: [string, unknown, boolean?][] = [];
  const ops: BackupBoxOps = {
    exportContainer: vi.fn(async (body, on, v2) => {
      calls.push(['export', body, v2]);
      for (const f of [{ stage: 'config' }, { stage: 'pack', current: 5, total: 10 }, { stage: 'complete', exportName: 'hc-1' }]) on(f);
    }),
    importLocal: vi.fn(async (body, _h, on) => {
      calls.push(['importLocal', body]);
      for (const f of [{ stage: 'verify', progress: 100 }, { stage: 'extract' }, { stage: 'complete', name: 'phone-a' }]) on(f);
    }),
    importContainerByUrl: vi.fn(async (body, v2, _h, on: (f: Frame) => void) => {
      calls.push(['importByUrl', body, v2]);
      on({ stage: 'complete', name: 'by-url' });
    }),
    importBackupStream: vi.fn(async (req, onProgress, onFrame) => {
      calls.push(['upload', req]);
      onProgress?.({ transferred: 5, total: 10, speedBps: 1048576 });
      onFrame?.('data: {"stage":"complete","name":"up"}');
      return { name: 'up' };
    }),
    clearBackupTransfer: vi.fn(async () => {}),
    bootStatus: vi.fn(async () => ({ bootStatus: 200 })),
    ...over,
  };
  return { ops, calls };
}

describe('export routine', () => {
  it('takes the /android paths for V3 and reports the export name', async () => {
    const { ops, calls } = fakeBox();
    const states: number[] = [];
    const r = await exportRoutine(ops, { host, phone: { name: 'phone-a', androidType: 'V3' }, exportName: 'hc-1', onState: (s) => states.push(s.percent) });
    expect(r.exportName).toBe('hc-1');
    expect(calls[0]).toEqual(['export', { name: 'phone-a', exportName: 'hc-1' }, false]);
    expect(states).toEqual([2, 90, 100]);
    await exportRoutine(ops, { host, phone: { name: 'p2', androidType: 'V2' } });
    expect(calls[1]).toEqual(['export', { name: 'p2' }, true]);
  });

  it('fails without a completion frame', async () => {
    const { ops } = fakeBox({ exportContainer: vi.fn(async (_b, on) => on({ stage: 'pack' })) });
    await expect(exportRoutine(ops, { host, phone: { name: 'a', androidType: 'V3' } })).rejects.toThrow(EXPORT_NO_COMPLETE);
  });
});

describe('restore routine', () => {
  const base = { host, packageName: 'hc-1.tar.gz', indexNum: 3, options: { keepMac: true, keepPorts: true, start: true }, waitForBootMs: 0 };

  it('routes by source and generation', async () => {
    const { ops, calls } = fakeBox();
    expect(await restoreRoutine(ops, { ...base, generation: 'v3', location: 'box' })).toEqual({ name: 'phone-a', route: 'import-local', fellBack: false, boot: 'ready' });
    expect(calls[0][1]).toEqual({ backupName: 'hc-1.tar.gz', indexNum: 3, keepMac: true, keepPorts: true, start: true });
    await restoreRoutine(ops, { ...base, generation: 'v2', location: 'box', name: 'n-1' });
    expect(calls[1]).toEqual(['importByUrl', { url: 'http://127.0.0.1:8000/backup/download?name=hc-1.tar.gz&delete=false', indexNum: 3, keepMac: true, keepPorts: true, start: true, name: 'n-1' }, true]);
    const up = await restoreRoutine(ops, { ...base, generation: 'unknown', location: 'local', localPath: '/tmp/x.tar.gz', transferId: 't1' });
    expect(up).toMatchObject({ name: 'up', route: 'upload' });
    expect(calls[2][1]).toMatchObject({ v2: false, filePath: '/tmp/x.tar.gz', filename: 'hc-1.tar.gz', transferId: 't1', options: { indexNum: 3, start: true } });
    expect(ops.clearBackupTransfer).toHaveBeenCalledWith('t1');
  });

  it('falls back only while the box has not begun', async () => {
    const fetchFail = vi.fn(async () => {
      throw new Error('下载备份文件失败: connect timeout');
    });
    const { ops } = fakeBox({ importContainerByUrl: fetchFail });
    await expect(restoreRoutine(ops, { ...base, generation: 'v2', location: 'box' })).rejects.toBeInstanceOf(NeedsUploadError);
    const fell = await restoreRoutine(ops, { ...base, generation: 'v2', location: 'box', localPath: '/d/hc-1.tar.gz' });
    expect(fell).toMatchObject({ route: 'upload', fellBack: true, name: 'up' });

    const lateFail = vi.fn(async (_b: unknown, _v: boolean, _h: unknown, on: (f: Frame) => void) => {
      on({ stage: 'restore', current: 1, total: 2 });
      throw new Error('connection reset');
    });
    const late = fakeBox({ importContainerByUrl: lateFail });
    await expect(restoreRoutine(late.ops, { ...base, generation: 'v2', location: 'box', localPath: '/d/x' })).rejects.toThrow('connection reset');
    expect(late.ops.importBackupStream).not.toHaveBeenCalled();

    const noEnd = fakeBox({ importLocal: vi.fn(async () => {}) });
    await expect(restoreRoutine(noEnd.ops, { ...base, generation: 'v3', location: 'box' })).rejects.toThrow(IMPORT_NO_COMPLETE);
  });

  it('waits for boot with one clock', async () => {
    let t = 0;
    const clock = { now: () => t, sleep: async (ms: number) => void (t += ms) };
    const answers = [100, 100, 200];
    const ops = { bootStatus: vi.fn(async () => ({ bootStatus: answers.shift() ?? 100 })) };
    expect(await waitForBoot(ops, host, 'a', 20000, clock)).toBe('ready');
    expect(t).toBe(4000);
    expect(await waitForBoot({ bootStatus: async () => ({ bootStatus: 100 }) }, host, 'a', 0, clock)).toBe('booting');
    expect(await waitForBoot({ bootStatus: async () => Promise.reject(new Error('x')) }, host, 'a', 5000, clock)).toBe('unknown');
  });

  // A box that cannot fetch its own package, a copy saved on this computer, and names already taken: each route
  // a slot can end on gets the free-name retry.
  it.each([
    ['the box route', ['容器名已存在']],
    ['the upload after the box could not fetch the package', ['下载备份文件失败: connect timeout', '容器名已存在']],
    ['the box route, then the upload of the renamed slot', ['容器名已存在', '下载备份文件失败: connect timeout']],
  ])('a name conflict on %s is retried under the free name', async (_what, failures) => {
    const seen: string[] = [];
    const upload = vi.fn(async (req: { options: { name?: string } }, _p: unknown, onFrame: (text: string) => void) => {
      seen.push(`upload ${req.options.name}`);
      if (failures[0] === '容器名已存在') throw new Error(failures.shift());
      onFrame('data: {"stage":"complete"}');
      return { name: req.options.name ?? 'up' };
    });
    const byUrl = vi.fn(async (body: { name?: string }, _v: boolean, _h: unknown, on: (f: Frame) => void) => {
      seen.push(`box ${body.name}`);
      if (failures.length) throw new Error(failures.shift());
      on({ stage: 'complete', name: body.name });
    });
    const { ops } = fakeBox({ importContainerByUrl: byUrl, importBackupStream: upload as never });
    let localPath = '';
    const warnings: string[] = [];
    const steps: SlotRestoreSteps<{ name: string | null }> = {
      attempt: (name, fromCopy) =>
        restoreRoutine(ops, { ...base, generation: 'v2', location: fromCopy ? 'local' : 'box', localPath: localPath || undefined, name }),
      freeName: () => 'hc-1',
      onRenaming: () => undefined,
      onRenamed: (n) => warnings.push(`renamed ${n}`),
      fetchLocalCopy: async () => {
        localPath = '/d/hc-1.tar.gz';
        return true;
      },
    };
    const r = await restoreOneSlot(steps, 'taken');
    expect(r.name).toBe('hc-1');
    expect(warnings).toEqual(['renamed hc-1']);
    expect(seen.at(-1)).toMatch(/ hc-1$/);
  });
});

