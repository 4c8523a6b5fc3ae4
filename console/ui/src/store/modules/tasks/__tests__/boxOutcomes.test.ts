// @vitest-environment node
// Backups cut by a box outage and refused deletes, against the simulator's stateful box on loopback: the box
// client reaches it with Node's fetch, as a page outside the console would.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import net from 'node:net';
import { createPinia, setActivePinia } from 'pinia';
import { boxApi } from '../../../../api/box/boxApi';
import { EXPORT_CUT, EXPORT_NO_COMPLETE, ExportUnknownError, exportRoutine, settleExport, type BackupBoxOps } from '../../../../api/backup/routines';
import { useTaskCenterStore } from '../taskCenter';
import { SETTLING_STAGE, submitBackupCloud } from '../backupJobs';
import { submitDelete } from '../deleteJob';

/* eslint-disable @typescript-eslint/no-explicit-any */
const SIM = new URL('../../../../../../../sim/lib/sim.mjs', import.meta.url).pathname;
let sim: any;
let box: any;
let host: { id: string; name: string; ip: string; port: number };
const ops = boxApi as unknown as BackupBoxOps & Required<Pick<BackupBoxOps, 'listBackups'>>;

async function freePort(): Promise<number> {
  const s = net.createServer();
  await new Promise<void>((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address() as net.AddressInfo;
  await new Promise((r) => s.close(r));
  return port;
}

beforeAll(async () => {
  const { Sim } = await import(/* @vite-ignore */ SIM);
  sim = await Sim.start({ controlPort: 0 });
  box = await sim.createBox({ apiPort: await freePort() });
  host = { id: box.id, name: 'box-1', ip: box.ip, port: box.apiPort };
  box.android.control({ op: 'add', instances: [{ name: 'demo02', indexNum: 2 }, { name: 'demo03', indexNum: 3 }, { name: 'demo04', indexNum: 4 }] });
}, 60000);

afterAll(async () => {
  await box?.android.control({ op: 'up' });
  await sim?.stop();
});

beforeEach(() => {
  setActivePinia(createPinia());
  box.backups.control({ op: 'knobs', holdAt: null });
  box.android.control({ op: 'fault' });
});

const storeNames = async () => ((await boxApi.listBackups<{ name: string }>(null, host))?.list ?? []).map((b) => b.name);

// Takes the box away once an export reports its compression (the box holds the stream there, long enough for a
// busy machine to cut it first, and goes on with the export after); `comeBack` brings it back.
function outageDuringCompress() {
  box.backups.control({ op: 'knobs', holdAt: { stage: 'gzip', current: 0, ms: 4000 } });
  let down: Promise<unknown> | null = null;
  const onState = (s: { group: string }) => {
    if (s.group === 'compress' && !down) down = box.android.control({ op: 'down' });
  };
  const comeBack = async () => {
    box.backups.control({ op: 'knobs', holdAt: null });
    await down;
    await box.android.control({ op: 'up' });
  };
  return { onState, comeBack };
}

describe('a backup cut by a box outage', () => {
  it.each([
    ['with the box automatic name', undefined],
    ['with a typed name', 'before-upgrade'],
  ])('is of unknown outcome, in Chinese, and is settled once the box lists the package (%s)', async (_case, exportName) => {
    const { onState, comeBack } = outageDuringCompress();
    const error = await exportRoutine(ops, { host, phone: { name: 'demo02', androidType: 'V3' }, exportName, onState }).catch((e) => e);
    expect(error).toBeInstanceOf(ExportUnknownError);
    expect(error.message).toBe(EXPORT_CUT);
    expect(error.message).not.toMatch(/[A-Za-z]{4}/);
    await comeBack();
    const found = await settleExport(ops, host, error.lookup, { alive: () => true, limitMs: 60000 });
    expect(found).not.toBeNull();
    expect(await storeNames()).toContain(`${found}.tar.gz`);
    if (exportName) expect(found).toBe(exportName);
    else expect(found).toMatch(/^demo02-\d{10}-[0-9a-z]{6}$/);
  }, 90000);

  it('a package that was there before the backup does not settle it', async () => {
    const before = await storeNames();
    expect(before.length).toBeGreaterThan(0);
    const lookup = { instance: 'demo02', exportName: before.find((n) => n.startsWith('before-upgrade')), before: (await boxApi.listBackups<any>(null, host))!.list };
    expect(await settleExport(ops, host, lookup, { alive: () => true, limitMs: 0 })).toBeNull();
  });

  it('a box that refuses the export mid-way is a failure with its reason', async () => {
    box.backups.control({ op: 'knobs', errorAt: 'gzip', errorMsg: '磁盘空间不足' });
    try {
      const error = await exportRoutine(ops, { host, phone: { name: 'demo03', androidType: 'V3' } }).catch((e) => e);
      expect(error).not.toBeInstanceOf(ExportUnknownError);
      expect(error.message).toBe('磁盘空间不足');
    } finally {
      box.backups.control({ op: 'knobs', errorAt: null, errorMsg: null });
    }
  });

  it('a stream the box ends without its completion frame is of unknown outcome; the box store decides at once', async () => {
    box.backups.control({ op: 'knobs', noComplete: true });
    try {
      const error = await exportRoutine(ops, { host, phone: { name: 'demo03', androidType: 'V3' }, exportName: 'no-end' }).catch((e) => e);
      expect(error).toBeInstanceOf(ExportUnknownError);
      expect(error.message).toBe(EXPORT_NO_COMPLETE);
      expect(await settleExport(ops, host, error.lookup, { alive: () => true, limitMs: 60000 })).toBe('no-end');
      const reads = vi.fn(ops.listBackups);
      expect(await settleExport({ listBackups: reads }, host, { ...error.lookup, exportName: 'never-made' }, { alive: () => true, limitMs: 60000 })).toBeNull();
      expect(reads).toHaveBeenCalledTimes(1);
    } finally {
      box.backups.control({ op: 'knobs', noComplete: false });
    }
  });

  it('in a task, the cut row waits for the box and is settled before the next instance is backed up', async () => {
    const store = useTaskCenterStore();
    let finished: () => void = () => undefined;
    const ended = new Promise<void>((r) => (finished = r));
    let id = '';
    const { onState, comeBack } = outageDuringCompress();
    // The first instance's progress takes the box away; the task's own progress goes on to the row as usual.
    const watched: BackupBoxOps = {
      ...ops,
      exportContainer: (body, on, v2, h) =>
        ops.exportContainer(
          body,
          (f) => {
            if ((body as { name: string }).name === 'demo03' && f.stage === 'gzip') onState({ group: 'compress' });
            on(f);
          },
          v2,
          h,
        ),
    };
    id = submitBackupCloud(store, { host, phones: [{ name: 'demo03', androidType: 'V3', label: 'D3' }, { name: 'demo04', androidType: 'V3', label: 'D4' }], names: null, onResult: () => finished() }, watched, 60000);
    while (store.find(id)?.rows?.[0].status !== 'needs-review') await new Promise((r) => setTimeout(r, 20));
    expect(store.find(id)!.rows!.map((r) => [r.status, r.stage, r.note])).toEqual([
      ['needs-review', SETTLING_STAGE, EXPORT_CUT],
      ['queued', undefined, undefined],
    ]);
    await comeBack();
    await ended;
    const task = store.find(id)!;
    expect(task.rows!.map((r) => [r.status, r.result])).toEqual([
      ['success', expect.stringMatching(/^demo03-\d{10}-/)],
      ['success', expect.stringMatching(/^demo04-\d{10}-/)],
    ]);
    expect(task.status).toBe('success');
  }, 90000);
});

describe('a delete the box refuses', () => {
  it('keeps the box reason on the task and tells it', async () => {
    box.android.control({ op: 'fault', fault: { op: 'remove', name: 'demo04', code: 500, message: '容器正忙 busy' } });
    const phone = (await boxApi.listIncludingStopped<{ id: string; name: string }>(host))!.list.find((p) => p.name === 'demo04')!;
    const store = useTaskCenterStore();
    const toast = vi.fn();
    await submitDelete(store, [{ name: 'demo04', label: 'demo04（box-1）', host, phone }], toast);
    const task = store.tasks[0];
    expect(task.status).toBe('failed');
    expect(task.rows![0].note).toBe('容器正忙 busy');
    expect(task.message).toBe('成功 0 · 失败 1：容器正忙 busy');
    expect(toast).toHaveBeenCalledWith('error', '删除失败：容器正忙 busy');
    expect((await boxApi.listIncludingStopped<{ name: string }>(host))!.list.map((p) => p.name)).toContain('demo04');

    box.android.control({ op: 'fault' });
    const other = (await boxApi.listIncludingStopped<{ id: string; name: string }>(host))!.list.find((p) => p.name === 'demo03')!;
    await submitDelete(store, [
      { name: 'demo04', label: 'demo04（box-1）', host, phone: { ...phone, id: 'stale' } },
      { name: 'demo03', label: 'demo03（box-1）', host, phone: other },
    ], toast);
    expect(store.tasks[0].status).toBe('partial');
    expect(toast).toHaveBeenLastCalledWith('warning', '删除云机部分失败（成功 1 · 失败 1）：设备身份已变化或无法核实，未发送删除请求');
  });
});
