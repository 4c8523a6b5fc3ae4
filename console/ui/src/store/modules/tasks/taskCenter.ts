// The task center: records of long-running work, their rows and read state, kept per account in the console's
// task history. Operations (creation, copies, pulls, upgrades, …) drive their tasks through createTask,
// patchTask and patchRow.
import { defineStore } from 'pinia';
import { computed, ref, toRaw, watch, type WatchHandle } from 'vue';
import { now, realSpan } from '../../../api/box/clock';
import { aggregateRows, errorText, isFinished, isReadable, newTask, newTaskId, snapshotOf, type TaskRecord, type TaskRow } from './taskRecords';
import {
  changedSnapshots,
  FIRST_PAGE,
  getHistory,
  historyAvailable,
  listHistory,
  markHistoryRead,
  OPEN_PAGE,
  restoredRecord,
  SAVE_CHUNK,
  saveHistory,
  type HistoryQuery,
} from './taskHistory';

export const SAVE_DEBOUNCE_MS = 300;
export const ACCOUNT_SWITCHED = '账号已切换，停止调度后续项';

export interface TaskControls {
  pause: () => unknown;
  resume: () => unknown;
  stop: () => unknown;
  paused: () => boolean;
  pauseDevice?: (name: string) => unknown;
  resumeDevice?: (name: string) => unknown;
  stopDevice?: (name: string) => unknown;
}

export const useTaskCenterStore = defineStore('taskCenter', () => {
  const tasks = ref<TaskRecord[]>([]);
  const historyError = ref('');
  const historyLoading = ref(false);
  const consoleUnread = ref(0);
  const scope = ref('local');
  const detailTaskId = ref('');
  const gestureDrawerTaskId = ref('');
  const controlIds = ref<string[]>([]);
  const controls = new Map<string, TaskControls>();
  const cancelRequests = new Set<string>();
  const transferIds = new Map<string, string>();
  const saved = new Map<string, string>();
  // Records changed since their last save. A record's watcher only has to see its first change after a save: it
  // then stops (the record is owed a save anyway) and the save follows the record again. Sixty upgrade streams
  // patch rows hundreds of times a second; a watcher that stayed would walk the whole record at every patch.
  const dirty = new Set<string>();
  const recordWatchers = new Map<string, WatchHandle>();
  const restored = new Set<string>();
  let session = 0;
  let initialized = false;
  let initializing: Promise<void> | null = null;
  let saveChain: Promise<void> = Promise.resolve();
  let saveTimer: ReturnType<typeof setTimeout> | null = null;

  const find = (id: string) => tasks.value.find((t) => t.id === id);

  function scheduleSave(): void {
    if (!initialized) return;
    if (saveTimer) clearTimeout(saveTimer);
    saveTimer = setTimeout(() => {
      saveTimer = null;
      save().catch(() => undefined);
    }, realSpan(SAVE_DEBOUNCE_MS));
  }

  function markDirty(id: string): void {
    dirty.add(id);
    scheduleSave();
  }

  // Follows a record that has just joined the list or has just been saved (the reactive one, so changes made
  // through any reference count).
  function follow(rec: TaskRecord, changed = true): void {
    if (recordWatchers.has(rec.id)) return;
    const stop = watch(
      () => rec,
      () => {
        stop();
        if (recordWatchers.get(rec.id) === stop) recordWatchers.delete(rec.id);
        markDirty(rec.id);
      },
      { deep: true, flush: 'sync' },
    );
    recordWatchers.set(rec.id, stop);
    if (changed) markDirty(rec.id);
  }

  // One change of a record made of several field writes (a row patch and the task's aggregate): a watching
  // watcher is held meanwhile, so it walks the record once afterwards instead of once per field; a record already
  // owed a save is only marked again, which keeps the save's debounce counting from its last change.
  function changeRecord(id: string, change: () => void): void {
    const w = recordWatchers.get(id);
    if (!w) {
      change();
      if (find(id)) markDirty(id);
      return;
    }
    w.pause();
    try {
      change();
    } finally {
      w.resume();
    }
  }

  function forgetAll(): void {
    for (const stop of recordWatchers.values()) stop();
    recordWatchers.clear();
    dirty.clear();
  }

  const unreadCount = computed(() =>
    Math.max(consoleUnread.value, tasks.value.filter((t) => !t.archivedAt && !t.readAt && isReadable(t)).length),
  );
  const runningCount = computed(() => tasks.value.filter((t) => t.status === 'running').length);
  const activeCount = computed(() => tasks.value.filter((t) => t.status === 'running' || t.status === 'paused').length);
  const notificationTasks = computed(() => {
    const group = (t: TaskRecord) => (['running', 'paused', 'needs-review', 'interrupted'].includes(t.status) ? 0 : !t.readAt ? 1 : 2);
    return tasks.value
      .filter((t) => !t.archivedAt)
      .sort((a, b) => group(a) - group(b) || b.startTime - a.startTime)
      .slice(0, 10);
  });

  // --- records -------------------------------------------------------------------------------------------
  function createTask(kind: string, fields: Partial<TaskRecord> & { title: string }): TaskRecord {
    const at = now();
    const rec = newTask(kind, fields, at);
    // Tasks started in the same millisecond (a batch) share the time in their ids, and four random characters
    // repeat often enough across a few hundred of them: a repeated id would make two tasks one in the list and in
    // the saved history. Only an id made here is drawn again.
    if (fields.id === undefined) {
      while (toRaw(tasks.value).some((t) => t.id === rec.id)) rec.id = newTaskId(kind, at);
    }
    tasks.value.unshift(rec);
    follow(tasks.value[0]);
    return tasks.value[0];
  }

  function patchTask(id: string, patch: Partial<TaskRecord>): void {
    const t = find(id);
    if (!t) return;
    if (patch.status !== undefined && patch.status !== t.status) t.readAt = undefined;
    Object.assign(t, patch);
    if (patch.endTime !== undefined) flushHistory().catch(() => undefined);
  }

  function aggregate(id: string): void {
    const t = find(id);
    if (!t?.rows) return;
    // The plain rows: the aggregate reads every row, which through the reactive proxies costs far more.
    const patch = aggregateRows(toRaw(t.rows), now());
    patchTask(id, patch);
    if (patch.endTime !== undefined) {
      cancelRequests.delete(id);
      transferIds.delete(id);
    }
  }

  function patchRow(id: string, key: string, patch: Partial<TaskRow>): void {
    const row = find(id)?.rows?.find((r) => r.key === key);
    if (!row) return;
    changeRecord(id, () => {
      Object.assign(row, patch);
      aggregate(id);
    });
  }

  function cancelQueuedRows(id: string): void {
    for (const r of find(id)?.rows ?? []) if (r.status === 'queued') r.status = 'cancelled';
    aggregate(id);
  }

  function cancelTask(id: string, cancelTransfer?: (transferId: string) => unknown): void {
    if (find(id)?.status !== 'running') return;
    cancelRequests.add(id);
    const transfer = transferIds.get(id);
    if (transfer && cancelTransfer) Promise.resolve(cancelTransfer(transfer)).catch(() => undefined);
  }
  const cancelRequested = (id: string) => cancelRequests.has(id);
  const setTransferId = (id: string, transferId: string | null) => (transferId ? transferIds.set(id, transferId) : transferIds.delete(id));

  function clearFinished(): Promise<void> {
    const at = now();
    for (const t of tasks.value) if (isFinished(t)) t.archivedAt = at;
    return flushHistory();
  }

  // --- read state ----------------------------------------------------------------------------------------
  async function openTaskDetail(id: string): Promise<void> {
    detailTaskId.value = id;
    let t = find(id);
    if (!t && historyAvailable()) t = await fetchOne(id);
    if (!t) return;
    if (!t.readAt && t.status !== 'running' && t.status !== 'paused') consoleUnread.value = Math.max(0, consoleUnread.value - 1);
    t.readAt = now();
    await flushHistory();
  }

  async function markAllRead(): Promise<void> {
    const at = now();
    for (const t of tasks.value) if (isReadable(t)) t.readAt = at;
    consoleUnread.value = 0;
    if (!historyAvailable()) return;
    try {
      await flushHistory();
      await markHistoryRead(scope.value, at);
    } catch (e) {
      historyError.value = '任务已读状态保存失败：' + errorText(e);
    }
  }

  // --- history -------------------------------------------------------------------------------------------
  function merge(items: TaskRecord[]): void {
    const have = new Set(tasks.value.map((t) => t.id));
    for (const item of items) {
      if (!item || have.has(item.id) || item.type === 'gesture-loop') continue;
      const rec = restoredRecord(item);
      if (rec.status !== item.status) restored.add(rec.id);
      // What came from the history is saved as it was read; a restored one differs and goes back.
      if (rec.status === item.status) saved.set(rec.id, JSON.stringify(snapshotOf(rec)));
      tasks.value.push(rec);
      follow(tasks.value[tasks.value.length - 1]);
      have.add(rec.id);
    }
    tasks.value.sort((a, b) => b.startTime - a.startTime);
  }

  function initializeHistory(next: string = scope.value): Promise<void> {
    if (next !== scope.value) {
      session += 1;
      historyError.value = '';
      consoleUnread.value = 0;
      scope.value = next;
      tasks.value = [];
      forgetAll();
      saved.clear();
      restored.clear();
      initialized = false;
      initializing = null;
    }
    if (!historyAvailable() || initialized) return Promise.resolve();
    if (initializing) return initializing;
    const mine = session;
    historyLoading.value = true;
    const run = (async () => {
      try {
        const first = await listHistory(scope.value, { pageSize: FIRST_PAGE });
        if (mine !== session) return;
        consoleUnread.value = first.unread ?? 0;
        merge(first.items ?? []);
        for (const status of ['running', 'paused', 'needs-review']) {
          for (let page = 1; ; page += 1) {
            const got = await listHistory(scope.value, { status, page, pageSize: OPEN_PAGE });
            if (mine !== session) return;
            merge(got.items ?? []);
            if (!(OPEN_PAGE * page < (got.total ?? 0))) break;
          }
        }
        initialized = true;
        await save();
        if (mine === session) historyError.value = '';
      } catch (e) {
        if (mine === session) historyError.value = '任务历史读取失败：' + errorText(e);
        throw e;
      } finally {
        if (mine === session) {
          historyLoading.value = false;
          initializing = null;
        }
      }
    })();
    initializing = run;
    return run;
  }

  function save(): Promise<void> {
    const run = saveChain.then(async () => {
      if (!historyAvailable() || !initialized) return;
      const mine = session;
      // Snapshots read the plain records: walking them through the reactive proxies costs far more.
      const ids = [...dirty];
      dirty.clear();
      for (const id of ids) {
        const rec = find(id);
        if (rec) follow(rec, false);
      }
      const byId = new Map(toRaw(tasks.value).map((t) => [t.id, toRaw(t)]));
      const changed = changedSnapshots(ids.flatMap((id) => byId.get(id) ?? []), saved);
      const done = new Set<string>();
      try {
        for (let i = 0; i < changed.length; i += SAVE_CHUNK) {
          const chunk = changed.slice(i, i + SAVE_CHUNK);
          await saveHistory(scope.value, chunk.map((c) => c.snapshot));
          if (mine !== session) return;
          for (const c of chunk) {
            saved.set(c.id, c.text);
            done.add(c.id);
          }
        }
        historyError.value = '';
      } catch (e) {
        if (mine === session) {
          // What was not saved is still owed.
          for (const c of changed) if (!done.has(c.id)) dirty.add(c.id);
          historyError.value = '任务历史保存失败：' + errorText(e);
        }
        throw e;
      }
    });
    saveChain = run.catch(() => undefined);
    return run;
  }

  async function flushHistory(): Promise<void> {
    if (!historyAvailable()) return;
    await initializeHistory();
    await save();
  }

  async function fetchOne(id: string): Promise<TaskRecord | undefined> {
    await initializeHistory();
    const mine = session;
    const item = await getHistory(scope.value, id);
    if (item && mine === session) merge([item]);
    return find(id);
  }

  const matches = (t: TaskRecord, q: HistoryQuery) =>
    (!q.type || t.type === q.type) &&
    (!q.hostId || t.hostId === q.hostId) &&
    (!q.status || t.status === q.status) &&
    (!q.keyword || t.title.toLowerCase().includes(q.keyword.toLowerCase()));

  async function queryHistory(q: HistoryQuery): Promise<{ items: TaskRecord[]; total: number }> {
    const pageSize = q.pageSize ?? 20;
    const page = Math.max(1, q.page ?? 1);
    const from = (page - 1) * pageSize;
    if (!historyAvailable()) {
      const all = tasks.value.filter((t) => matches(t, q));
      return { items: all.slice(from, from + pageSize), total: all.length };
    }
    await flushHistory();
    const mine = session;
    const loops = tasks.value.filter((t) => t.type === 'gesture-loop' && matches(t, q));
    const local = loops.slice(from, from + pageSize);
    const reply = await listHistory(scope.value, {
      keyword: q.keyword,
      type: q.type,
      status: q.status,
      hostId: q.hostId,
      offset: Math.max(0, from - loops.length),
      pageSize: Math.max(1, pageSize - local.length),
    });
    if (mine !== session) return { items: [], total: 0 };
    consoleUnread.value = reply.unread ?? consoleUnread.value;
    merge(reply.items ?? []);
    const fromHistory = (reply.items ?? []).slice(0, pageSize - local.length).map((i) => find(i.id) ?? i);
    return { items: [...local, ...fromHistory], total: (reply.total ?? 0) + loops.length };
  }

  const currentSession = () => session;
  function assertSession(s: number): void {
    if (s !== session) throw new Error(ACCOUNT_SWITCHED);
  }

  // --- controls ------------------------------------------------------------------------------------------
  function registerTaskControls(id: string, c: TaskControls): void {
    controls.set(id, c);
    if (!controlIds.value.includes(id)) controlIds.value.push(id);
  }
  function unregisterTaskControls(id: string): void {
    controls.delete(id);
    controlIds.value = controlIds.value.filter((x) => x !== id);
  }
  const hasTaskControls = (id: string) => controlIds.value.includes(id);
  const isTaskPaused = (id: string) => !!controls.get(id)?.paused();
  const pauseTask = (id: string) => controls.get(id)?.pause();
  const resumeTask = (id: string) => controls.get(id)?.resume();
  const stopTask = (id: string) => controls.get(id)?.stop();
  const pauseTaskDevice = (id: string, name: string) => controls.get(id)?.pauseDevice?.(name);
  const resumeTaskDevice = (id: string, name: string) => controls.get(id)?.resumeDevice?.(name);
  const stopTaskDevice = (id: string, name: string) => controls.get(id)?.stopDevice?.(name);

  const openGestureDrawer = (id: string) => (gestureDrawerTaskId.value = id);
  const closeGestureDrawer = () => (gestureDrawerTaskId.value = '');

  const summaryOf = (id: string) => {
    const t = find(id);
    return t ? JSON.stringify(snapshotOf(t), null, 2) : '';
  };

  return {
    tasks,
    historyError,
    historyLoading,
    detailTaskId,
    gestureDrawerTaskId,
    unreadCount,
    runningCount,
    activeCount,
    notificationTasks,
    restored,
    find,
    createTask,
    patchTask,
    patchRow,
    aggregate,
    cancelQueuedRows,
    cancelTask,
    cancelRequested,
    setTransferId,
    clearFinished,
    openTaskDetail,
    markAllRead,
    initializeHistory,
    flushHistory,
    queryHistory,
    session: currentSession,
    assertSession,
    registerTaskControls,
    unregisterTaskControls,
    hasTaskControls,
    isTaskPaused,
    pauseTask,
    resumeTask,
    stopTask,
    pauseTaskDevice,
    resumeTaskDevice,
    stopTaskDevice,
    openGestureDrawer,
    closeGestureDrawer,
    summaryOf,
  };
});

export type TaskCenterStore = ReturnType<typeof useTaskCenterStore>;
