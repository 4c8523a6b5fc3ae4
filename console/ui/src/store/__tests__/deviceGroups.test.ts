import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { ElMessage } from 'element-plus';
import { RELOAD_AFTER_MS, useDeviceGroupsStore } from '../modules/deviceGroups';
import { GROUPS_KEY } from '../modules/groupStorage';

const warnings: string[] = [];
beforeEach(() => {
  localStorage.clear();
  warnings.length = 0;
  vi.spyOn(ElMessage, 'warning').mockImplementation(((t: string) => void warnings.push(t)) as never);
  vi.spyOn(ElMessage, 'success').mockImplementation((() => undefined) as never);
  setActivePinia(createPinia());
});
afterEach(() => vi.restoreAllMocks());

describe('device groups store', () => {
  it('a box completed by a scan keeps its slots; a removed box loses them with one notice', () => {
    const store = useDeviceGroupsStore();
    store.create({ name: 'G' }, []);
    const id = store.groups[0].id;
    store.saveMembers(id, ['old#1', 'old#2', 'gone#3']);
    const listed = [{ host: { id: 'new' }, devices: [{ indexNum: 1 }, { indexNum: 2 }], error: null }];
    const r = store.prune({ scope: ['old#1', 'gone#3'], pick: ['old#1'] }, listed, ['new'], { old: 'new' });
    expect(r).toEqual({ scope: ['new#1'], pick: ['new#1'], removed: 1 });
    expect(store.groups[0].members).toEqual(['new#1', 'new#2']);
    expect(warnings).toEqual(['已自动移除 1 个失效坑位（整坑清空或盒子被移除）']);
    expect(JSON.parse(localStorage.getItem(GROUPS_KEY)!).groups[0].members).toEqual(['new#1', 'new#2']);
  });

  it('warns once when storage is full and keeps working from memory', () => {
    const store = useDeviceGroupsStore();
    vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    store.create({ name: 'A' }, []);
    store.create({ name: 'B' }, []);
    expect(store.groups.map((g) => g.name)).toEqual(['A', 'B']);
    expect(warnings).toEqual(['分组数据保存失败（本地存储已满），本次改动只在本页内存中有效']);
  });

  it('reloads 200 ms after the last save of another window', async () => {
    vi.useFakeTimers();
    try {
      const store = useDeviceGroupsStore();
      let reloads = 0;
      const stop = store.watchOtherWindows(() => (reloads += 1));
      const other = { v: 1, activeTab: 'all', groups: [{ id: 'x', name: '别处', members: [], color: 'teal', createdAt: 1, updatedAt: 1 }], scopeBackup: { all: [], ip: [] } };
      localStorage.setItem(GROUPS_KEY, JSON.stringify(other));
      window.dispatchEvent(new StorageEvent('storage', { key: GROUPS_KEY }));
      await vi.advanceTimersByTimeAsync(150);
      window.dispatchEvent(new StorageEvent('storage', { key: GROUPS_KEY }));
      await vi.advanceTimersByTimeAsync(RELOAD_AFTER_MS - 1);
      expect(reloads).toBe(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(reloads).toBe(1);
      expect(store.groups.map((g) => g.name)).toEqual(['别处']);
      stop();
    } finally {
      vi.useRealTimers();
    }
  });

  it('toggles membership with its notices', () => {
    const store = useDeviceGroupsStore();
    store.create({ name: 'G' }, []);
    const id = store.groups[0].id;
    store.toggle(id, 'b#1', false);
    store.toggle('nope', 'b#1', true);
    store.toggle(id, 'b#1', true);
    expect(store.groups[0].members).toEqual(['b#1']);
    expect(warnings).toEqual(['这台云机所属盒子已不在列表中，请刷新后重试', '这个分组已被删除']);
  });
});
