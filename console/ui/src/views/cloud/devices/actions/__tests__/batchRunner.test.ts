import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { HostConfig } from '../../../../../api/box/types';
import type { ActionItem } from '../batchMenu';
import { createBatchRunner, percentOf } from '../batchRunner';
import { powerAction } from '../powerActions';
import { busyOps } from '../../wall/busyOps';
import { streamWarning } from '../../state/streamErrors';

const box: HostConfig = { id: 'b1', name: 'B1', ip: '127.0.0.5', port: 8000 };
const item = (name: string, slot: number): ActionItem => ({ name, label: name, host: box, phone: { id: name, name, indexNum: slot, status: 'running' } });

function setup() {
  const notes: string[] = [];
  const refreshes: number[] = [];
  const runner = createBatchRunner<ActionItem>({
    busyText: '上一项操作仍在执行，请等待完成后再试',
    refuseWhile: 'running',
    failedName: (i, e) => `${i.label}（${e}）`,
    afterBatch: () => void refreshes.push(1),
    notify: { success: (t) => notes.push(t), warning: (t) => notes.push(t) },
  });
  return { runner, notes, refreshes };
}

const deferred = () => {
  let resolve!: () => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<void>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
};

describe('batch runner', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('runs all items at once, refuses a second batch, and keeps the panel open on failure', async () => {
    const { runner, notes, refreshes } = setup();
    const waits = [deferred(), deferred(), deferred()];
    let inFlight = 0;
    const items = [item('a', 1), item('b', 2), item('c', 3)];
    const run = runner.runBatch('关机', items, (i) => {
      inFlight += 1;
      return waits[items.indexOf(i)].promise;
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(inFlight).toBe(3);
    expect(runner.progress).toMatchObject({ visible: true, title: '关机', done: 0, total: 3, finished: false });
    expect(await runner.runBatch('重启', [item('x', 9)], async () => undefined)).toBe(false);
    expect(notes).toEqual(['上一项操作仍在执行，请等待完成后再试']);
    waits[0].resolve();
    waits[1].reject(new Error('device busy'));
    await vi.advanceTimersByTimeAsync(0);
    // Answers reach the panel together with the next frame; the batch's end shows the rest at once.
    expect([percentOf(runner.progress), runner.progress.failedNames]).toEqual([0, []]);
    await vi.advanceTimersByTimeAsync(16);
    expect([percentOf(runner.progress), runner.progress.success, runner.progress.failed]).toEqual([67, 1, 1]);
    waits[2].resolve();
    expect(await run).toBe(true);
    expect(runner.progress).toMatchObject({ finished: true, done: 3, success: 2, failed: 1, failedNames: ['b（device busy）'] });
    expect(refreshes).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(runner.progress.visible).toBe(true);
  });

  it('starts every item in the caller\'s turn unless a start hook runs first', async () => {
    for (const hooked of [false, true]) {
      const { runner } = setup();
      const started: string[] = [];
      const hook = deferred();
      const run = runner.runBatch(
        '写入',
        [item('a', 1), item('b', 2)],
        async (i) => void started.push(i.name),
        hooked ? { onStarted: () => hook.promise } : {},
      );
      expect([hooked, started]).toEqual([hooked, hooked ? [] : ['a', 'b']]);
      hook.resolve();
      expect(await run).toBe(true);
      expect(started).toEqual(['a', 'b']);
    }
  });

  it('closes 1800 ms after a clean batch, and reports outcomes of dialogs', async () => {
    const { runner, notes } = setup();
    expect(await runner.runBatch('开机', [], async () => undefined)).toBe(false);
    await runner.runBatch('开机', [item('a', 1), item('b', 2)], async () => undefined);
    expect(notes).toEqual(['开机完成：成功 2/2 台']);
    await vi.advanceTimersByTimeAsync(1799);
    expect(runner.progress.visible).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(runner.progress.visible).toBe(false);
    runner.showOutcome('关闭代理', { success: 1, failed: 1, failedNames: ['a（x）'] });
    expect(runner.progress).toMatchObject({ visible: true, finished: true, done: 2, total: 2, failed: 1 });
  });

  it('the dashboard variant refuses while its panel shows', async () => {
    const notes: string[] = [];
    const runner = createBatchRunner<string>({
      busyText: '已有批量任务进行中，请稍候',
      refuseWhile: 'visible',
      failedName: (i) => i,
      afterBatch: () => undefined,
      notify: { success: () => undefined, warning: (t) => notes.push(t) },
    });
    await runner.runBatch('删除盒子', ['a'], async () => Promise.reject(new Error('x')));
    expect(await runner.runBatch('重启盒子', ['b'], async () => undefined)).toBe(false);
    expect(notes).toEqual(['已有批量任务进行中，请稍候']);
    runner.close();
    expect(await runner.runBatch('重启盒子', ['b'], async () => undefined)).toBe(true);
  });
});

describe('power actions', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('stop: the shared busy records, quiet stream errors, proxy lines cleared for every slot', async () => {
    const { runner } = setup();
    const cleared: string[] = [];
    let reloads = 0;
    const items = [item('a', 1), item('b', 2), item('c', 3)];
    const seen: string[] = [];
    const done = powerAction(
      {
        runner,
        power: async (action, i) => {
          seen.push(`${action}:${i.name}:${busyOps.get(i.name)?.kind}`);
          if (i.name === 'b') throw new Error('device busy');
        },
        clearProxyLine: async (i) => void cleared.push(`${i.host.id}#${i.phone.indexNum}`),
        reloadSlotStates: async () => void (reloads += 1),
      },
      'stop',
      items,
    );
    await done;
    expect(seen).toEqual(['stop:a:stop', 'stop:b:stop', 'stop:c:stop']);
    // every stop's overlay goes when its worker ends, the failed one's and those that went through
    expect(['a', 'b', 'c'].map((n) => busyOps.has(n))).toEqual([false, false, false]);
    expect(cleared).toEqual(['b1#1', 'b1#2', 'b1#3']);
    expect(reloads).toBe(1);
    expect(runner.progress.failedNames).toEqual(['b（device busy）']);
    expect(streamWarning('127.0.0.5:30001', 'broken pipe', item('a', 1).phone)).toBeNull();
    await vi.advanceTimersByTimeAsync(10000);
    expect(streamWarning('127.0.0.5:30001', 'broken pipe', item('a', 1).phone)).toContain('broken pipe');
  });

  it('restart keeps the records of successful items for the tiles to clear', async () => {
    const { runner } = setup();
    await powerAction({ runner, power: async () => undefined, clearProxyLine: async () => undefined, reloadSlotStates: async () => undefined }, 'restart', [
      item('r', 1),
    ]);
    expect(busyOps.get('r')?.kind).toBe('restart');
  });
});
