import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { nextTick } from 'vue';
import { installShell, removeShell } from '../../../../test/fakeShell';
import { useTaskCenterStore } from '../taskCenter';
import { aggregateRows, newTaskId, scrubUrls, snapshotOf, type TaskRecord, type TaskRow } from '../taskRecords';

const row = (key: string, status: TaskRow['status'], note?: string): TaskRow => ({ key, label: key, percent: status === 'queued' ? 0 : 100, status, note });

describe('records', () => {
  it.each([
    [[row('a', 'success'), row('b', 'cancelled')], 'partial', '成功 1 · 已取消 1'],
    [[row('a', 'failed', 'x'), row('b', 'success')], 'partial', '成功 1 · 失败 1：x'],
    [[row('a', 'fallback'), row('b', 'fallback')], 'success', '成功 2 · 回退 2'],
    [[row('a', 'needs-review', 'check'), row('b', 'success')], 'needs-review', '成功 1 · 待确认 1：check'],
    [[row('a', 'failed'), row('b', 'failed', 'y')], 'failed', '失败 2：y'],
    [[row('a', 'cancelled')], 'cancelled', '已取消 1'],
  ])('aggregates %j', (rows, status, message) => {
    expect(aggregateRows(rows, 9)).toEqual({ status, message, stage: '完成', percent: 100, endTime: 9 });
  });

  it('keeps going while a row is queued or running, taking the running stage and the mean percent', () => {
    expect(aggregateRows([{ ...row('a', 'running'), percent: 50, stage: '下载中' }, row('b', 'queued')], 1)).toEqual({ percent: 25, stage: '下载中' });
  });

  it('scrubs URLs: no user, password, query or fragment; unparsable ones marked', () => {
    expect(scrubUrls('拉取失败（https://u:p@reg.local:5000/x?t=1#f）')).toBe('拉取失败（https://reg.local:5000/x）');
    expect(scrubUrls('see http://a.com and http://[::1 end')).toBe('see http://a.com/ and [无效地址] end');
    const t = { id: 'i', type: 'pull-image', title: 'x', target: 'https://u:p@h/x?q', status: 'failed', percent: 1, stage: '', startTime: 1, cancellable: true, rows: [{ key: 'k', label: 'l', percent: 0, status: 'failed', note: 'http://u@h/', speedBps: 5 }] } as TaskRecord;
    expect(snapshotOf(t)).toEqual({ id: 'i', type: 'pull-image', title: 'x', target: 'https://h/x', status: 'failed', percent: 1, stage: '', startTime: 1, rows: [{ key: 'k', label: 'l', percent: 0, status: 'failed', note: 'http://h/' }] });
    expect(newTaskId('copy-cloud', 36 ** 3, 0.5)).toBe('copy-cloud-1000-i000');
  });
});

// A console keeping one history per scope, as the task_history commands do.
function historyConsole(opts: { failSave?: () => boolean } = {}) {
  const db = new Map<string, Map<string, Record<string, unknown>>>();
  const saves: number[] = [];
  const lists: Record<string, unknown>[] = [];
  const of = (scope: string) => db.get(scope) ?? db.set(scope, new Map()).get(scope)!;
  installShell(async (cmd, args) => {
    const scope = args.scope as string;
    if (cmd === 'task_history_save') {
      if (opts.failSave?.()) throw 'disk full';
      const tasks = args.tasks as Record<string, unknown>[];
      saves.push(tasks.length);
      for (const t of tasks) of(scope).set(t.id as string, t);
      return { saved: tasks.length };
    }
    if (cmd === 'task_history_list') {
      const q = args.query as Record<string, number | string>;
      lists.push(q);
      let items = [...of(scope).values()].sort((a, b) => (b.startTime as number) - (a.startTime as number));
      if (q.status) items = items.filter((t) => t.status === q.status);
      const total = items.length;
      const size = Number(q.pageSize) || 20;
      const offset = q.offset !== undefined ? Number(q.offset) : ((Number(q.page) || 1) - 1) * size;
      return { items: items.slice(offset, offset + size), total, unread: 0 };
    }
    if (cmd === 'task_history_get') return of(scope).get(args.id as string) ?? null;
    if (cmd === 'task_history_mark_read') return null;
    return null;
  });
  return { db, of, saves, lists };
}

beforeEach(() => {
  vi.useFakeTimers({ now: 1_700_000_000_000 });
  setActivePinia(createPinia());
});
afterEach(() => {
  removeShell();
  vi.useRealTimers();
});

describe('store', () => {
  it('restores running work as needing review, per account, and saves it back', async () => {
    const h = historyConsole();
    h.of('account:a').set('t1', { id: 't1', type: 'create-cloud', title: 'c', target: '', status: 'running', percent: 40, stage: '创建中', startTime: 5, readAt: 3 });
    h.of('account:a').set('t2', { id: 't2', type: 'gesture-loop', title: 'g', target: '', status: 'running', percent: 0, stage: '', startTime: 6 });
    const s = useTaskCenterStore();
    await s.initializeHistory('account:a');
    expect(s.tasks.map((t) => [t.id, t.status, t.stage, t.readAt])).toEqual([['t1', 'needs-review', '上次执行结果待核实', undefined]]);
    expect(h.of('account:a').get('t1')!.status).toBe('needs-review');
    expect(s.unreadCount).toBe(1);
    const before = s.session();
    await s.initializeHistory('account:b');
    expect(s.tasks).toEqual([]);
    expect(() => s.assertSession(before)).toThrow('账号已切换，停止调度后续项');
  });

  it('tasks started in the same millisecond get different ids when the random tail repeats, and both are saved', async () => {
    const h = historyConsole();
    const s = useTaskCenterStore();
    await s.initializeHistory('account:a');
    const random = vi.spyOn(Math, 'random').mockReturnValueOnce(0.5).mockReturnValueOnce(0.5).mockReturnValue(0.25);
    const a = s.createTask('pull-image', { title: 'a' });
    const b = s.createTask('pull-image', { title: 'b' });
    const given = s.createTask('pull-image', { title: 'c', id: 'kept-id' });
    random.mockRestore();
    expect(a.id.endsWith('-i000')).toBe(true);
    expect(b.id.endsWith('-9000')).toBe(true);
    expect(b.id.slice(0, -4)).toBe(a.id.slice(0, -4));
    expect(given.id).toBe('kept-id');
    await s.flushHistory();
    expect([...h.of('account:a').keys()].sort()).toEqual([a.id, b.id, 'kept-id'].sort());
  });

  // 501 records make two chunks; building them is slow on a loaded machine, hence the longer limit.
  it('saves changed snapshots after 300 ms, in chunks of 500, and reports a failed save', async () => {
    let fail = false;
    const h = historyConsole({ failSave: () => fail });
    const s = useTaskCenterStore();
    await s.initializeHistory('account:a');
    for (let i = 0; i < 501; i++) s.createTask('pull-image', { title: `p${i}` });
    await nextTick();
    await vi.advanceTimersByTimeAsync(299);
    expect(h.saves).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.saves).toEqual([500, 1]);
    const id = s.tasks[3].id;
    s.patchTask(id, { stage: 'x' });
    await nextTick();
    await vi.advanceTimersByTimeAsync(300);
    expect(h.saves).toEqual([500, 1, 1]);
    fail = true;
    s.patchTask(id, { stage: 'y' });
    await expect(s.flushHistory()).rejects.toBe('disk full');
    expect(s.historyError).toBe('任务历史保存失败：disk full');
    // What a failed save left owed goes with the next one, and so does a record changed outside the store's calls.
    fail = false;
    const other = s.createTask('delete-cloud', { title: 'd', rows: [row('a', 'queued')] });
    await s.flushHistory();
    expect(h.saves.slice(3)).toEqual([2]);
    Object.assign(s.find(other.id)!.rows![0], { status: 'failed', note: 'n' });
    await s.flushHistory();
    expect(h.saves.slice(3)).toEqual([2, 1]);
    expect([h.of('account:a').get(id)!.stage, (h.of('account:a').get(other.id)!.rows as TaskRow[])[0].note]).toEqual(['y', 'n']);
    await s.flushHistory();
    expect(h.saves.length).toBe(5);
  }, 30000);

  it('row patches between saves: one save 300 ms after the last, then changes from anywhere are seen again', async () => {
    const h = historyConsole();
    const s = useTaskCenterStore();
    await s.initializeHistory('account:a');
    const t = s.createTask('box-upgrade', { title: 'u', rows: [row('a', 'queued'), row('b', 'queued')] });
    await s.flushHistory();
    expect(h.saves).toEqual([1]);
    for (let i = 1; i <= 5; i++) {
      s.patchRow(t.id, 'a', { status: 'running', stage: `升级中 ${i}0%`, percent: i * 10 });
      await vi.advanceTimersByTimeAsync(200);
    }
    expect(h.saves).toEqual([1]);
    await vi.advanceTimersByTimeAsync(100);
    expect(h.saves).toEqual([1, 1]);
    expect(h.of('account:a').get(t.id)).toMatchObject({ percent: 25, stage: '升级中 50%', rows: [{ stage: '升级中 50%' }, {}] });
    s.find(t.id)!.rows![1].note = 'n';
    await vi.advanceTimersByTimeAsync(300);
    expect(h.saves).toEqual([1, 1, 1]);
    expect((h.of('account:a').get(t.id)!.rows as TaskRow[])[1].note).toBe('n');
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.saves.length).toBe(3);
  });

  it('rows drive the task; finishing flushes; status changes make it unread again', async () => {
    const h = historyConsole();
    const s = useTaskCenterStore();
    await s.initializeHistory('account:a');
    const t = s.createTask('delete-cloud', { title: '删除云机 ×2', rows: [row('a', 'queued'), row('b', 'queued')] });
    expect(t.stage).toBe('准备中');
    s.patchRow(t.id, 'a', { status: 'success', percent: 100 });
    expect(s.find(t.id)!.percent).toBe(50);
    s.cancelQueuedRows(t.id);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.find(t.id)!.status).toBe('partial');
    expect(h.of('account:a').get(t.id)!.message).toBe('成功 1 · 已取消 1');
    await s.openTaskDetail(t.id);
    expect(s.find(t.id)!.readAt).toBeGreaterThan(0);
    s.patchTask(t.id, { status: 'failed' });
    expect(s.find(t.id)!.readAt).toBeUndefined();
    s.cancelTask(t.id);
    expect(s.cancelRequested(t.id)).toBe(false);
  });

  it('queries gesture loops first, then the history with the places left', async () => {
    const h = historyConsole();
    for (let i = 0; i < 30; i++) h.of('account:a').set(`h${i}`, { id: `h${i}`, type: 'pull-image', title: `p${i}`, target: '', status: 'success', percent: 100, stage: '完成', startTime: 100 + i });
    const s = useTaskCenterStore();
    await s.initializeHistory('account:a');
    for (let i = 0; i < 20; i++) s.tasks.push({ id: `g${i}`, type: 'gesture-loop', title: `g${i}`, target: '', status: 'running', percent: 0, stage: '', startTime: 1 });
    const first = await s.queryHistory({ page: 1, pageSize: 20 });
    expect(first.items.map((t) => t.id)).toEqual(Array.from({ length: 20 }, (_, i) => `g${i}`));
    expect(first.total).toBe(50);
    expect(h.lists.at(-1)).toMatchObject({ offset: 0, pageSize: 1 });
    const second = await s.queryHistory({ page: 2, pageSize: 20 });
    expect(h.lists.at(-1)).toMatchObject({ offset: 0, pageSize: 20 });
    expect(second.items[0].id).toBe('h29');
  });

  it('unread counts, read marks and the notification order', async () => {
    historyConsole();
    const s = useTaskCenterStore();
    await s.initializeHistory('account:a');
    const done = s.createTask('pull-image', { title: 'done' });
    s.patchTask(done.id, { status: 'success', endTime: 1 });
    vi.setSystemTime(1_700_000_001_000);
    const running = s.createTask('pull-image', { title: 'running' });
    expect(s.unreadCount).toBe(1);
    expect(s.activeCount).toBe(1);
    await s.openTaskDetail(running.id);
    expect(s.unreadCount).toBe(1);
    await s.markAllRead();
    expect(s.unreadCount).toBe(0);
    expect(s.notificationTasks.map((t) => t.title)).toEqual(['running', 'done']);
    await s.clearFinished();
    expect(s.notificationTasks.map((t) => t.title)).toEqual(['running']);
  });
});
