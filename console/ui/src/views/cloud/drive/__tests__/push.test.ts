import { describe, expect, it } from 'vitest';
import {
  NO_API_PORT,
  NO_RUNNING_IN_SLOT,
  NOT_RUNNING,
  filterGroups,
  installConfirmText,
  pushDevices,
  resolveSlotTargets,
  targetGroups,
  type HostGroup,
} from '../pushTargets';
import {
  applyPushMessage,
  countItems,
  failureReasons,
  itemStatusLabel,
  planRetry,
  retryNothingText,
  retryToast,
  retryableItems,
  shownTask,
  taskStatusLabel,
  taskStatusTag,
  type PushItem,
  type PushTask,
} from '../pushTasks';
import { slotKeysOf } from '../transferDrawer';

const hosts: HostGroup[] = [
  {
    host: { id: 'h1', name: 'box-one', ip: '127.0.0.5', port: 8000 },
    instances: [
      { id: 'c3', name: 'pixel-3', indexNum: 3, status: 'running', apiPort: 30001, androidType: 'V3', started: '2026-01-02' },
      { id: 'c3b', name: 'old-3', indexNum: 3, status: 'exited', apiPort: 30002, started: '2026-01-01' },
      { id: 'c1', name: 'pixel-1', indexNum: 1, status: 'running', apiPort: null },
      { id: 'c2', name: 'other-2', indexNum: 2, status: 'exited', apiPort: 30003 },
    ],
  },
  { host: { id: 'h2', name: 'broken', ip: '127.0.0.6', port: 8000 }, error: 'timeout', instances: [] },
];
const names = { aliases: { c3: 'Pixel Three' }, remarks: { c1: 'note' } };

describe('push targets', () => {
  const groups = targetGroups(hosts, names);
  it('orders rows by slot and blocks what cannot receive files', () => {
    expect(groups[0].rows.map((r) => [r.container, r.blockedReason])).toEqual([
      ['pixel-1', NO_API_PORT],
      ['other-2', NOT_RUNNING],
      ['pixel-3', ''],
      ['old-3', NOT_RUNNING],
    ]);
    expect(groups[0]).toMatchObject({ onlineCount: 2, selectableCount: 1, hostName: 'box-one' });
    expect(groups[0].rows[2]).toMatchObject({ displayName: 'Pixel Three', androidType: 'V3', slotKey: 'h1#3' });
    expect(groups[0].rows[1].androidType).toBe('V2');
    expect(pushDevices(groups[0].rows)).toEqual([
      { container: 'pixel-3', name: 'Pixel Three', hostIp: '127.0.0.5', apiPort: '30001', androidType: 'V3', hostApiPort: '8000', hostId: 'h1', hostName: 'box-one' },
    ]);
  });

  it('filters by slot and text tokens', () => {
    expect(filterGroups(groups, '#3 pixel').flatMap((g) => g.rows.map((r) => r.container))).toEqual(['pixel-3']);
    expect(filterGroups(groups, '3号坑').flatMap((g) => g.rows.map((r) => r.container))).toEqual(['pixel-3', 'old-3']);
    expect(filterGroups(groups, 'NOTE')[0].rows.map((r) => r.container)).toEqual(['pixel-1']);
    expect(filterGroups(groups, '')).toBe(groups);
    expect(filterGroups(groups, 'broken').map((g) => g.hostId)).toEqual(['h2']);
    expect(filterGroups(groups, 'broken', { onlySelectable: true })).toEqual([]);
    expect(filterGroups(groups, '', { onlySelectable: true })[0].rows.map((r) => r.container)).toEqual(['pixel-3']);
  });

  it('resolves slot keys to their running instance', () => {
    const t = resolveSlotTargets(groups, ['h1#3', ' h1#3', 'h1#2', 'h1#1', 'h1#9', 'bad', 'hx#1']);
    expect(t.map((x) => [x.slotKey, x.row?.container ?? null, x.label, x.reason])).toEqual([
      ['h1#3', 'pixel-3', 'Pixel Three', ''],
      ['h1#2', null, '', NO_RUNNING_IN_SLOT],
      ['h1#1', null, '', NO_API_PORT],
    ]);
  });

  it('writes the install confirmation', () => {
    const files = [{ name: 'probe.apk', category: 'apk' }, { name: 'a.png', category: 'image' }];
    expect(installConfirmText(files, 2, 2)).toBe('即将安装:probe.apk\n目标 2 台设备(跨 2 个盒子,各走各自盒子)。安装会改变设备应用状态');
    expect(installConfirmText([{ name: 'a.apk', category: 'apk' }, { name: 'b.apk', category: 'apk' }], 50, 1)).toBe(
      '即将安装:a.apk、b.apk\n目标 50 台设备。目标 50 台(≥50 台批量安装,请再次确认)',
    );
    expect(installConfirmText([], 1, 1)).toContain('(无 APK)');
  });
});

const item = (over: Partial<PushItem>): PushItem => ({
  id: 'i1', taskId: 't1', fileId: 'f1', fileName: 'a.txt', deviceContainer: 'pixel-3', deviceName: 'P3', androidType: 'V3',
  action: 'upload', targetPath: '/sdcard/upload', status: 'pending', transferred: 0, error: null, note: null, finishedAt: null,
  hostId: 'h1', hostName: 'box-one', hostIp: '127.0.0.5', providerTaskId: null, ...over,
});

describe('push tasks', () => {
  it('labels statuses in the console spellings', () => {
    expect(taskStatusLabel('canceled')).toBe('已取消');
    expect(taskStatusLabel('needs_review')).toBe('结果待核实');
    expect(taskStatusTag('needs_review')).toBe('warning');
    expect(taskStatusTag('partial')).toBe('danger');
    expect(itemStatusLabel('canceled')).toBe('已取消');
    expect(itemStatusLabel('odd')).toBe('odd');
  });

  it('applies only its own messages and keeps the counts', () => {
    const task: PushTask = { id: 't1', status: 'running', total: 2, createdAt: '', finishedAt: null, success: 0, failed: 0, done: 0, items: [item({}), item({ id: 'i2' })] };
    const now = () => 'T';
    applyPushMessage(task, { type: 'push_item', taskId: 'other', itemId: 'i1', status: 'success' }, now);
    expect(task.done).toBe(0);
    applyPushMessage(task, { type: 'push_progress', taskId: 't1', itemId: 'i1', transferred: 42 }, now);
    applyPushMessage(task, { type: 'push_item', taskId: 't1', itemId: 'i1', status: 'success', note: 'ok' }, now);
    applyPushMessage(task, { type: 'push_item', taskId: 't1', itemId: 'i2', status: 'skipped', error: '任务已取消' }, now);
    expect(task).toMatchObject({ done: 2, success: 1, failed: 1 });
    expect(task.items[0]).toMatchObject({ transferred: 42, note: 'ok', finishedAt: 'T' });
    applyPushMessage(task, { type: 'push_done', taskId: 't1', status: 'canceled' }, now);
    expect(task).toMatchObject({ status: 'canceled', finishedAt: 'T' });
    expect(failureReasons(task.items)).toEqual([{ reason: '任务已取消', count: 1 }]);
    const read = { ...task, status: 'finished', done: 2 };
    expect(shownTask({ ...task, status: 'running' }, read)).toBe(read);
    expect(shownTask(task, { ...task, done: 1 })).toBe(task);
  });

  it('counts ended items as the console does, so rows under way are never counted as ended', () => {
    const task: PushTask = {
      id: 't1', status: 'running', total: 3, createdAt: '', finishedAt: null, success: 0, failed: 0, done: 0,
      items: [item({}), item({ id: 'i2' }), item({ id: 'i3' })],
    };
    const now = () => 'T';
    const send = (itemId: string, status: string, error?: string) => applyPushMessage(task, { type: 'push_item', taskId: 't1', itemId, status, error }, now);
    send('i1', 'transferring');
    send('i2', 'transferring');
    expect(task).toMatchObject({ done: 0, success: 0, failed: 0 });
    send('i3', 'success');
    send('i1', 'canceled', '任务已取消');
    send('i2', 'canceled', '任务已取消');
    expect(task).toMatchObject({ done: 3, success: 1, failed: 0 });
    expect(countItems(task, 'canceled')).toBe(2);
    expect(task.items[0]).toMatchObject({ status: 'canceled', finishedAt: 'T' });
    expect(failureReasons(task.items)).toEqual([]);
    expect(retryableItems(task).map((i) => i.id)).toEqual(['i1', 'i2']);
  });

  it('plans retries by box and mode and counts what it skips', () => {
    const items = [
      item({ id: 'a', status: 'failed', error: 'HTTP 500' }),
      item({ id: 'b', status: 'failed', fileId: 'f2', deviceContainer: 'pixel-1' }),
      item({ id: 'c', status: 'failed', action: 'install', fileId: 'f3' }),
      item({ id: 'd', status: 'failed', action: 'install_apks' }),
      item({ id: 'e', status: 'failed', hostId: 'gone' }),
      item({ id: 'f', status: 'failed', hostId: null, fileId: 'f4' }),
    ];
    expect(retryableItems({ items } as PushTask).map((i) => i.id)).toEqual(['a', 'b', 'c', 'e', 'f']);
    const running = new Map([['h1', [{ name: 'pixel-3', apiPort: 30001, androidType: 'V3' }]]]);
    const plan = planRetry(items, [{ id: 'h1', name: 'box-one', ip: '127.0.0.5', port: 8000 }], 'h1', running);
    expect(plan.groups.map((g) => [g.mode, g.fileIds, g.devices.map((d) => d.container), g.targetDir])).toEqual([
      ['upload', ['f1', 'f4'], ['pixel-3'], '/sdcard/upload'],
      ['install', ['f3'], ['pixel-3'], null],
    ]);
    expect(plan.groups[0].devices[0]).toMatchObject({ apiPort: '30001', hostApiPort: '8000' });
    expect(retryToast(plan)).toBe(
      '已重建 2 个任务(跳过 1 条(云机未运行或文件已删)、跳过 1 条(所属盒子已移除或不可达)、跳过 1 条(分包安装暂不支持)、1 条无盒子信息,已按当前激活盒重试)',
    );
    const none = planRetry([item({ status: 'failed' })], [], null, new Map());
    expect(none.groups).toEqual([]);
    expect(retryNothingText(none)).toBe('失败项所属盒子已移除或不可达,请先在云机管理页确认盒子');
  });
});

describe('drive transfer from the devices page menus', () => {
  const card = (host: string, indexNum: unknown) => ({ host: { id: host }, phone: { indexNum } });
  it.each([
    ['one card', { host: { id: 'h1' }, phone: { indexNum: '3' } }, ['h1#3']],
    ['picked cards, one slot named once', { cards: [card('h1', 2), card('h1', '2'), card('h2', 1)] }, ['h1#2', 'h2#1']],
    ['nothing named', {}, []],
  ])('%s', (_name, req, keys) => {
    expect(slotKeysOf(req)).toEqual(keys);
  });
});
