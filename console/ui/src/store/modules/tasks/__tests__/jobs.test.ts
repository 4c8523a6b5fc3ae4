import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { installShell, removeShell } from '../../../../test/fakeShell';
import { useTaskCenterStore } from '../taskCenter';
import { createFailureText, submitCreate } from '../createJob';
import { COPY_TIMEOUT_TEXT, copyWithSilenceLimit, submitCopy } from '../copyJob';
import { IDENTITY_TEXT, submitDelete } from '../deleteJob';
import { switchSlot } from '../slotSwitch';
import { submitBatchSwitchImage, submitSwitchImage } from '../switchImageJobs';

const HOST = { id: 'b1', name: 'box1', ip: '127.0.0.5', port: 8000 };
type Rec = { id: string; name: string; indexNum: number; status: string };
type Channel = { onmessage: (m: unknown) => void };

// A box and a console in memory: the box answers the relay, the console keeps aliases, remarks and history.
function world() {
  const box = {
    recs: [] as Rec[],
    images: ['reg/android:13'],
    log: [] as string[],
    createFail: null as string | null,
    copyFrames: null as null | ((slot: number, count: number, emit: (f: unknown) => void) => Promise<void>),
    stopDelayReads: 0,
    taskReads: [] as unknown[],
    failSave: false,
  };
  const aliases = new Map<string, string>();
  const remarks = new Map<string, string>();
  let seq = 0;
  const ok = (data: unknown = null) => ({ status: 200, contentType: 'application/json', text: JSON.stringify({ code: 200, msg: 'success', data }) });
  const fail = (message: string) => ({ status: 200, contentType: 'application/json', text: JSON.stringify({ code: 500, message }) });
  installShell(async (cmd, args) => {
    if (cmd === 'task_history_save') {
      if (box.failSave) throw 'disk full';
      return null;
    }
    if (cmd === 'task_history_list') return { items: [], total: 0, unread: 0 };
    if (cmd === 'list_device_aliases') return [...aliases].map(([containerId, name]) => ({ containerId, name }));
    if (cmd === 'list_device_remarks') return [...remarks].map(([containerId, remark]) => ({ containerId, remark }));
    if (cmd === 'set_device_alias') return aliases.set(args.containerId as string, args.name as string) && null;
    if (cmd === 'set_device_remark') return remarks.set(args.containerId as string, args.remark as string) && null;
    if (cmd === 'delete_device_alias') return aliases.delete(args.containerId as string) && null;
    if (cmd === 'delete_device_remark') return remarks.delete(args.containerId as string) && null;
    if (cmd === 'set_slot_use_ip') return box.log.push(`useIp ${args.indexNum} ${args.useIp}`) && null;
    const r = args.request as { method: string; path: string; json?: Record<string, unknown> };
    const body = (r.json ?? {}) as Record<string, unknown>;
    box.log.push(`${r.method} ${r.path}`);
    const url = new URL('http://x' + r.path);
    const q = (k: string) => url.searchParams.get(k) ?? '';
    if (cmd === 'proxy_sse') {
      const emit = (f: unknown) => (args.onFrame as Channel).onmessage(`data: ${JSON.stringify(f)}`);
      if (url.pathname.endsWith('/copy')) await box.copyFrames?.(Number(q('indexNum')), Number(q('count')), emit);
      if (url.pathname === '/android/pullImage') {
        emit({ id: 'l', progressDetail: { current: 5, total: 10 } });
        box.images.push(body.imageUrl as string);
      }
      return null;
    }
    if (url.pathname === '/android/image') return ok({ list: box.images.map((imageUrl) => ({ imageUrl })) });
    if (url.pathname === '/android' && r.method === 'GET') {
      if (q('name')) {
        const hit = box.recs.filter((x) => x.name === q('name'));
        if (box.stopDelayReads > 0) box.stopDelayReads -= 1;
        else for (const h of hit) if (h.status === 'stopping') h.status = 'exited';
        return ok({ list: hit.map((h) => ({ ...h, status: h.status === 'stopping' ? 'running' : h.status })) });
      }
      return ok({ list: box.recs });
    }
    if (url.pathname === '/android' && r.method === 'POST') {
      if (box.createFail) {
        box.recs.push({ id: `res${++seq}`, name: body.name as string, indexNum: body.indexNum as number, status: 'created' });
        const m = box.createFail;
        box.createFail = null;
        return fail(m);
      }
      const rec = { id: `new${++seq}`, name: body.name as string, indexNum: body.indexNum as number, status: 'created' };
      box.recs.push(rec);
      return ok({ id: rec.id, name: rec.name });
    }
    if (url.pathname === '/android' && r.method === 'DELETE') {
      box.recs = box.recs.filter((x) => x.name !== q('name'));
      return ok();
    }
    const byName = (n: unknown) => box.recs.find((x) => x.name === n);
    if (url.pathname === '/android/stop') return (byName(body.name)!.status = 'stopping') && ok();
    if (url.pathname === '/android/start') return (byName(body.name)!.status = 'running') && ok();
    if (url.pathname === '/android/rename') return (byName(body.name)!.name = body.newName as string) && ok();
    if (url.pathname === '/android/switchImage') {
      const old = byName(body.name)!;
      old.id = `sw${++seq}`;
      old.status = body.start ? 'running' : 'created';
      return ok();
    }
    if (url.pathname === '/android/change-image') return ok({ taskId: 't1' });
    if (url.pathname === '/android/task-status') {
      const step = box.taskReads.shift() ?? { total: 1, processed: 1, status: 'success' };
      return typeof step === 'string' ? fail(step) : ok(step);
    }
    return { status: 404, text: 'no route' };
  });
  return { box, aliases, remarks };
}

const settle = async (ms = 0) => {
  await vi.advanceTimersByTimeAsync(ms);
  await vi.advanceTimersByTimeAsync(0);
};

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
  setActivePinia(createPinia());
});
afterEach(() => {
  removeShell();
  vi.useRealTimers();
});

describe('create', () => {
  it('translates the box texts', () => {
    expect(createFailureText('driver failed: Bind for 0.0.0.0:30500 failed: port is already allocated')).toMatch(/^宿主端口（30500）被占用：/);
    expect(createFailureText('port is already allocated')).toMatch(/^宿主端口被占用：/);
    expect(createFailureText('Conflict. The container name "/a" is already in use')).toBe('云机名称已被占用：换一个名字再建（或先删掉盒子上同名的云机）');
  });

  it('pulls a missing image, creates per slot, cleans its own residue, keeps the remark', async () => {
    const w = world();
    w.box.recs.push({ id: 'keep', name: 'other', indexNum: 6, status: 'running' });
    const s = useTaskCenterStore();
    const toasts: string[] = [];
    const task = submitCreate(
      s,
      { host: HOST, imageUrl: 'reg/android:14', apiVersion: 'v1', remark: '备注', payloads: [{ name: 'a', indexNum: 4 }, { name: 'b', indexNum: 6 }] },
      (_k, t) => toasts.push(t),
    );
    await settle();
    expect(w.box.log).toContain('POST /android/pullImage');
    expect(s.find(task.id)!.status).toBe('success');
    expect(toasts[0]).toBe('创建任务完成（2 台）');
    expect(w.remarks.size).toBe(2);

    const t2 = submitCreate(s, { host: HOST, imageUrl: 'reg/android:13', apiVersion: 'v1', payloads: [{ name: 'c', indexNum: 6 }] }, (_k, t) => toasts.push(t));
    w.box.createFail = 'Bind for 0.0.0.0:30500 failed: port is already allocated';
    await settle();
    const row = s.find(t2.id)!.rows![0];
    expect(row.note).toMatch(/^坑位 6：宿主端口（30500）被占用：.*（本次失败留下的残留容器已清理）$/);
    expect(w.box.log).toContain('DELETE /android?name=c');
    expect(w.box.recs.map((r) => r.name)).toEqual(['other', 'a', 'b']);
    expect(s.find(t2.id)!.status).toBe('failed');
  });

  it('a refused history save sends no create', async () => {
    const w = world();
    w.box.failSave = true;
    const s = useTaskCenterStore();
    const task = submitCreate(s, { host: HOST, imageUrl: 'reg/android:13', apiVersion: 'v1', payloads: [{ name: 'a', indexNum: 1 }] });
    await settle();
    expect(w.box.log.filter((l) => l.startsWith('POST'))).toEqual([]);
    expect(s.find(task.id)!.status).toBe('failed');
  });
});

describe('copy', () => {
  it('gives up only after 90 s without a frame, and drops late frames', async () => {
    let emit: (f: Record<string, unknown>) => void = () => {};
    const seen: unknown[] = [];
    const run = copyWithSilenceLimit((onFrame) => new Promise(() => (emit = onFrame)), (f) => seen.push(f));
    let outcome = '';
    run.catch((e) => (outcome = e.message));
    for (let i = 0; i < 5; i++) {
      await vi.advanceTimersByTimeAsync(60000);
      emit({ status: 'copying', current: i });
    }
    expect(outcome).toBe('');
    await vi.advanceTimersByTimeAsync(90000);
    expect(outcome).toBe(COPY_TIMEOUT_TEXT);
    emit({ status: 'late' });
    expect(seen).toHaveLength(5);
  });

  it('copies into two slots, names the first slot copies, renames, starts one per slot and the source', async () => {
    const w = world();
    w.box.recs.push({ id: 'src', name: 'src', indexNum: 1, status: 'exited' });
    let n = 0;
    w.box.copyFrames = async (slot, count, emit) => {
      const made = [];
      for (let i = 1; i <= count; i++) {
        emit({ status: 'copying', current: i, total: count });
        const rec = { id: `cp${++n}`, name: `src_copy_${n}`, indexNum: slot, status: 'created' };
        w.box.recs.push(rec);
        made.push(rec.name);
        emit({ status: 'success', current: i, total: count, name: rec.name, message: rec.id });
      }
      emit({ status: 'done', success: made });
    };
    const s = useTaskCenterStore();
    const task = submitCopy(s, {
      host: HOST,
      apiVersion: 'v1',
      sourceName: 'src',
      sourceLabel: 'src',
      slots: [2, 3],
      count: 2,
      existingInSlots: {},
      names: ['a09', 'a10'],
      remarks: [],
      renameSystem: true,
      autoStartOne: true,
      restoreSource: true,
    });
    expect(task.title).toBe('复制云机 ×4 → 2 个坑（src）');
    await settle();
    expect([...w.aliases]).toEqual([['cp1', 'a09'], ['cp2', 'a10']]);
    expect(w.box.log.filter((l) => /rename|start/.test(l))).toEqual(['POST /android/rename', 'POST /android/rename', 'POST /android/start', 'POST /android/start', 'POST /android/start']);
    expect(s.find(task.id)!.message).toBe('已创建 4 台 · 已开机 2 台（每坑一台）');
  });
});

describe('delete', () => {
  it('deletes only a confirmed identity; a refused save sends nothing and asks for review', async () => {
    const w = world();
    w.box.recs.push({ id: 'x2', name: 'x', indexNum: 1, status: 'running' }, { id: 'y1', name: 'y', indexNum: 2, status: 'running' });
    const s = useTaskCenterStore();
    const targets = [
      { name: 'x', label: 'x（box1）', host: HOST, phone: { id: 'x1', name: 'x' } },
      { name: 'y', label: 'y（box1）', host: HOST, phone: { id: 'y1', name: 'y' } },
    ];
    await submitDelete(s, targets);
    const t = s.tasks[0];
    expect(t.rows!.map((r) => [r.status, r.note ?? r.stage])).toEqual([['failed', IDENTITY_TEXT], ['success', '已删除']]);
    expect(w.box.log.filter((l) => l.startsWith('DELETE'))).toEqual(['DELETE /android?name=y']);
    expect(t.message).toBe(`成功 1 · 失败 1：${IDENTITY_TEXT}`);

    w.box.failSave = true;
    await submitDelete(s, [targets[0]]);
    expect(s.tasks[0].status).toBe('needs-review');
    expect(s.tasks[0].message).toBe('历史保存失败，请核对已执行项：disk full');
    expect(w.box.log.filter((l) => l.startsWith('DELETE'))).toHaveLength(1);
  });
});

describe('slot switch and image switches', () => {
  it('starts the new one only after the old one left running', async () => {
    const w = world();
    w.box.recs.push({ id: 'o', name: 'old', indexNum: 3, status: 'running' }, { id: 'n', name: 'new', indexNum: 3, status: 'exited' });
    w.box.stopDelayReads = 2;
    const done = switchSlot({ host: HOST, from: { name: 'old', slot: 3 }, to: { name: 'new' } });
    await settle(1500);
    expect(w.box.log).not.toContain('POST /android/start');
    await settle(3000);
    await done;
    expect(w.box.log.slice(-2)).toEqual(['POST /android/start', 'useIp 3 null']);
  });

  it('moves alias and remark to the new container even when it stays stopped', async () => {
    const w = world();
    w.box.recs.push({ id: 'i1', name: 'p', indexNum: 1, status: 'exited' });
    w.aliases.set('i1', '抖音-1');
    w.remarks.set('i1', 'r');
    const s = useTaskCenterStore();
    const task = submitSwitchImage(s, { host: HOST, name: 'p', label: '抖音-1', containerId: 'i1', payload: { name: 'p', imageUrl: 'reg/android:13', start: false } });
    await settle(2000);
    const newId = w.box.recs[0].id;
    expect([...w.aliases]).toEqual([[newId, '抖音-1']]);
    expect([...w.remarks]).toEqual([[newId, 'r']]);
    expect(s.find(task.id)!.message).toBe('镜像已切换');
  });

  it('batch: failedMap fails its row, failed reads are tolerated, the task is partial', async () => {
    const w = world();
    w.box.recs.push({ id: 'a', name: 'a', indexNum: 1, status: 'running' }, { id: 'b', name: 'b', indexNum: 2, status: 'running' });
    w.box.taskReads = ['busy', { total: 2, processed: 1, successNames: ['a'] }, { total: 2, processed: 2, status: 'FINISHED', successNames: ['a'], failedMap: { b: 'boot timeout' } }];
    const s = useTaskCenterStore();
    const task = submitBatchSwitchImage(s, { host: HOST, version: 13, image: 'reg/android:13', phones: [{ name: 'a', id: 'a', label: 'A' }, { name: 'b', id: 'b', label: 'B' }] });
    await settle(5000);
    const t = s.find(task.id)!;
    expect(t.rows!.map((r) => [r.status, r.note])).toEqual([['success', undefined], ['failed', 'boot timeout']]);
    expect(t.status).toBe('partial');
    expect(w.box.log.filter((l) => l.includes('change-image'))).toHaveLength(1);
  });
});
