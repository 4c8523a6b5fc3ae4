import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { HostConfig } from '../../../../api/box/types';
import type { Instance } from '../../../../api/devices/instance';
import { resetBoxHealth } from '../../../../api/box/health';
import {
  cpuPercent,
  diskPercent,
  emptyEntry,
  filterCounts,
  gibPair,
  isOutdated,
  memPercent,
  removeConfirmText,
  shownEntries,
  sizeText,
  slotTooltip,
  summaryLine,
  uptimeText,
  usageLevel,
  type BoxEntry,
} from '../dashboardRules';
import { createDashboard, type DashboardApi } from '../dashboardModel';

const host = (id: string, ip = `127.0.0.${id.length + 10}`): HostConfig => ({ id, name: id, ip, port: 8000 });
const entry = (id: string, more: Partial<BoxEntry> = {}): BoxEntry => ({ ...emptyEntry(host(id)), pending: false, ...more });
const phone = (name: string, slot: number, status = 'running'): Instance => ({ id: `id-${name}`, name, indexNum: slot, status });

describe('dashboard numbers', () => {
  it.each([
    [{ cpuload: '12.6%' }, 13, 0, 0],
    [{ cpuload: '140' }, 100, 0, 0],
    [{ cpuload: 'n/a', memuse: '8192', memtotal: '16384', mmcuse: '10', mmctotal: '0' }, 0, 50, 0],
    [{ memuse: '20000', memtotal: '16384', mmcuse: '90', mmctotal: '100' }, 0, 100, 90],
  ])('%j → cpu %i, memory %i, disk %i', (info, cpu, mem, disk) => {
    expect([cpuPercent(info), memPercent(info), diskPercent(info)]).toEqual([cpu, mem, disk]);
  });

  it.each([
    [85, 'danger'],
    [84, 'warning'],
    [60, 'warning'],
    [59, 'normal'],
  ])('level of %i is %s', (p, level) => expect(usageLevel(p)).toBe(level));

  it.each([
    ['90000', '1天1小时'],
    ['3600s', '1小时'],
    ['', '-'],
  ])('uptime %j → %s', (s, text) => expect(uptimeText(s)).toBe(text));

  it('sizes, GiB and texts', () => {
    expect([sizeText(512), sizeText(2048), sizeText(5 * 1024 * 1024), sizeText(3.25 * 1024 ** 3)]).toEqual(['512 B', '2 KB', '5.0 MB', '3.3 GB']);
    expect(gibPair('2048', '16384')).toBe('2.0 / 16.0 GiB');
    expect(removeConfirmText(['a', 'b', 'c', 'd', 'e', 'f', 'g'])).toBe('确认删除 a、b、c、d、e 等 7 台？容器数据将一并清除，不可恢复。');
    expect(slotTooltip({ index: 3, state: 'running', runningNames: ['x'], stoppedCount: 2 })).toBe('3 号坑：运行中 x，备用 2 台');
    expect(slotTooltip({ index: 4, state: 'occupied', runningNames: [], stoppedCount: 1 })).toBe('4 号坑：已停止 1 台');
    expect(slotTooltip({ index: 5, state: 'empty', runningNames: [], stoppedCount: 0 })).toBe('5 号坑：空闲');
  });
});

describe('dashboard list', () => {
  const list = [
    entry('a', { info: { cpuload: '10%', memuse: '1', memtotal: '10' }, version: { currentVersion: 5, latestVersion: 6 } }),
    entry('b', { error: '连接失败' }),
    entry('c', { pending: true }),
    entry('d', { info: { cpuload: '90%', memuse: '9', memtotal: '10' }, version: null }),
    entry('e', { info: {}, version: { currentVersion: 6, latestVersion: 6 } }),
  ];

  it('states, outdated and counts; a box without version is never outdated', () => {
    expect(list.map(isOutdated)).toEqual([true, false, false, false, false]);
    expect(filterCounts(list)).toEqual({ all: 5, online: 3, offline: 1, outdated: 1 });
    expect(summaryLine(list)).toBe('在线 3 台 · 离线 1 台');
  });

  it.each([
    ['default', ['a', 'b', 'c', 'd', 'e']],
    ['attention', ['b', 'a', 'd', 'e', 'c']],
    ['cpu', ['d', 'a', 'b', 'e', 'c']],
    ['memory', ['d', 'a', 'b', 'e', 'c']],
  ])('sort %s', (sort, ids) => {
    expect(shownEntries(list, '', 'all', sort as never).map((e) => e.host.id)).toEqual(ids);
  });

  it('search by name or IP and filters', () => {
    expect(shownEntries(list, ' A ', 'all', 'default').map((e) => e.host.id)).toEqual(['a']);
    expect(shownEntries(list, '127.0.0.11', 'all', 'default')).toHaveLength(5);
    expect(shownEntries(list, '', 'outdated', 'default').map((e) => e.host.id)).toEqual(['a']);
    expect(shownEntries(list, '', 'offline', 'default').map((e) => e.host.id)).toEqual(['b']);
  });
});

describe('dashboard model', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    resetBoxHealth();
  });
  afterEach(() => vi.useRealTimers());

  function setup(boxes: HostConfig[], phones: Record<string, Instance[]> = {}) {
    const calls: string[] = [];
    const notes: string[] = [];
    let version = 5;
    const api: DashboardApi = {
      deviceInfo: async (h) => {
        if (h.id === 'down') throw new Error('connect refused');
        return { cpuload: '5%' };
      },
      list: async (h) => ({ list: phones[h.id] ?? [], count: (phones[h.id] ?? []).length }),
      getVersionInfo: async () => ({ currentVersion: version, latestVersion: 6 }),
      rebootServer: async (h) => void calls.push(`reboot ${h.id}`),
      uploadUpgradePackage: async (h) => {
        calls.push(`upload ${h.id}`);
        setTimeout(() => (version += 1), 5000);
      },
      start: async (n) => void calls.push(`start ${n}`),
      stop: async (n) => {
        calls.push(`stop ${n}`);
        if (n === 'bad') throw new Error('device busy');
      },
      restart: async (n) => void calls.push(`restart ${n}`),
    };
    const note = (t: string) => void notes.push(t);
    const d = createDashboard({
      api,
      hosts: () => boxes,
      removeHost: async (id) => void calls.push(`remove ${id}`),
      clearProxyLine: async (_h, p) => void calls.push(`clear ${p.indexNum}`),
      switchSlot: async (_h, from, to) => void calls.push(`switch ${from.name}→${to.name}`),
      notify: { success: note, warning: note, error: note, info: note },
    });
    return { d, calls, notes };
  }

  it('refreshes every box, keeps an offline one with its error, and re-checks', async () => {
    const { d } = setup([host('up'), host('down')], { up: [phone('a', 1), phone('b', 2, 'exited')] });
    await d.refresh();
    expect(d.entries.value.map((e) => [e.host.id, e.running, e.total, e.error, isOutdated(e)])).toEqual([
      ['up', 1, 2, null, true],
      ['down', 0, 0, 'connect refused', false],
    ]);
    const recheck = d.recheck('down');
    expect(d.entries.value[1].pending).toBe(true);
    await recheck;
    expect(d.entries.value[1]).toMatchObject({ pending: false, error: 'connect refused' });
  });

  it('reboots only online boxes and says so', async () => {
    const { d, calls, notes } = setup([host('up'), host('down')]);
    await d.refresh();
    expect(d.rebootable([d.entries.value[1]])).toBeNull();
    expect(notes).toEqual(['选中的盒子均离线，无法重启']);
    await d.reboot(d.rebootable(d.entries.value)!);
    expect(calls).toEqual(['reboot up']);
    expect(notes.at(-1)).toBe('重启命令已下发，盒子将离线 1~2 分钟后自动恢复');
  });

  it('an uploaded package is applied when the version steps up', async () => {
    const { d, calls, notes } = setup([host('up')]);
    await d.refresh();
    const run = d.uploadPackage(d.entries.value[0], new Blob(['zip']));
    await vi.advanceTimersByTimeAsync(0);
    expect(d.uploading.has('up')).toBe(true);
    await vi.advanceTimersByTimeAsync(8000);
    await run;
    expect(calls).toEqual(['upload up']);
    expect(notes).toEqual(['升级包已上传，等待盒子应用更新…', 'up 升级包已应用']);
    expect(d.uploading.size).toBe(0);
  });

  it('start splits conflicts from free targets; stop clears proxy lines even after a failure', async () => {
    const { d, calls } = setup([host('up')], {
      up: [phone('run1', 1), phone('t1', 1, 'exited'), phone('run2', 2), phone('t2', 2, 'exited'), phone('free', 3, 'exited'), phone('bad', 4)],
    });
    await d.refresh();
    const e = d.entries.value[0];
    const plan = d.startPlan(e, ['t1', 't2', 'free', 'run1']);
    expect(plan.free.map((p) => p.name)).toEqual(['free']);
    expect(plan.conflicts.map((c) => [c.occupier.name, c.target.name])).toEqual([
      ['run1', 't1'],
      ['run2', 't2'],
    ]);
    await d.replaceInSlots(e, plan.conflicts);
    expect(calls).toEqual(['switch run1→t1', 'switch run2→t2']);
    d.runner.close();
    await d.lifecycle(e, 'stop', ['run1', 'bad']);
    expect(calls.slice(2)).toEqual(['stop run1', 'stop bad', 'clear 1', 'clear 4']);
    expect(d.progress).toMatchObject({ success: 1, failed: 1, failedNames: ['bad'] });
  });
});
