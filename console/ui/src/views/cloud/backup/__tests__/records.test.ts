import { describe, expect, it } from 'vitest';
import type { TaskRecord, TaskRow } from '../../../../store/modules/tasks/taskRecords';
import type { Instance } from '../../../../api/devices/instance';
import { failureReasons, recordTasks, retryableRows, rowCounts, rowNote, rowResult, taskLabel, taskStatusText } from '../taskRecordRules';
import { copiedNameText, copyRecords, firstOccupied, keptSlot, slotInstances, slotTiles, stoppedAction } from '../slotInventory';

const row = (key: string, status: TaskRow['status'], more: Partial<TaskRow> = {}): TaskRow => ({ key, label: key, status, percent: 0, ...more });
const task = (id: string, type: string, startTime: number, more: Partial<TaskRecord> = {}): TaskRecord => ({
  id,
  type,
  title: id,
  target: 'a、b',
  status: 'running',
  percent: 0,
  stage: '',
  startTime,
  ...more,
});

describe('task records drawer', () => {
  it('lists backup and download tasks newest first with their labels', () => {
    const at = new Date(2026, 11, 15, 7, 5).getTime();
    const list = recordTasks([task('c', 'copy-cloud', 3), task('b', 'backup-cloud', 1), task('d', 'download-backup', at)]);
    expect(list.map((x) => x.id)).toEqual(['d', 'b']);
    expect(taskLabel(list[0])).toBe('下载备份 · 2026-12-15 07:05 · a、b');
    expect(['success', 'partial', 'needs-review', 'running', 'interrupted'].map(taskStatusText)).toEqual(['完成', '部分成功', '待核实', '进行中', '已中断']);
  });

  it('counts rows, groups failure reasons and offers a retry only once ended', () => {
    const rows = [
      row('a', 'failed', { note: '盒子忙' }),
      row('b', 'failed', { note: '盒子忙' }),
      row('c', 'failed'),
      row('d', 'success'),
      row('e', 'queued'),
      ...['1', '2', '3', '4', '5'].map((n) => row(n, 'failed', { note: `原因${n}` })),
    ];
    expect(rowCounts(rows)).toEqual({ total: 10, success: 1, failed: 8, running: 0, queued: 1, fallback: 0 });
    const reasons = failureReasons(rows);
    expect(reasons).toHaveLength(5);
    expect(reasons.slice(0, 2)).toEqual([
      { reason: '盒子忙', count: 2 },
      { reason: '失败', count: 1 },
    ]);
    expect(retryableRows(task('t', 'backup-cloud', 1, { rows }))).toEqual([]);
    expect(retryableRows(task('t', 'backup-cloud', 1, { rows, status: 'partial' }))).toHaveLength(8);
  });

  it.each([
    [{}, '', '—'],
    [{ note: '失败了', sub: '/d' }, '失败了', '/d'],
    [{ resumed: true, bytes: 1536, speedBps: 3 * 1048576, result: 'x.tar.gz' }, '已从上次中断处继续（1.50K） · 3.0 MB/s', 'x.tar.gz'],
  ])('row texts %o', (more, note, result) => {
    const r = row('k', 'running', more as Partial<TaskRow>);
    expect(rowNote(r)).toBe(note);
    expect(rowResult(r)).toBe(result);
  });
});

const phone = (id: string, indexNum: number, status: string, name = id): Instance => ({ id, name, indexNum, status }) as unknown as Instance;

describe('slot tab', () => {
  const phones = [phone('a', 2, 'stopped'), phone('b', 2, 'running'), phone('c', 3, 'stopped'), phone('d', 14, 'stopped')];

  it('tiles reach the highest occupied slot; the choice starts at the first occupied one', () => {
    const tiles = slotTiles(phones, 12);
    expect(tiles).toHaveLength(14);
    expect(tiles.slice(0, 3).map((t) => [t.count, t.state])).toEqual([
      [0, 'empty'],
      [2, 'running'],
      [1, 'standby'],
    ]);
    expect(firstOccupied(phones)).toBe(2);
    expect(firstOccupied([])).toBe(1);
    expect([keptSlot(14, 14), keptSlot(15, 14)]).toEqual([14, 1]);
    expect(slotInstances(phones, 2).map((p) => p.id)).toEqual(['b', 'a']);
  });

  it('a stopped instance switches when its slot runs another, else starts', () => {
    expect(phones.map((p) => stoppedAction(p, phones))).toEqual(['switch', null, 'start', 'start']);
  });

  it('copy records: successful rows of this box with an id, later records win', () => {
    const tasks = [
      task('new', 'copy-cloud', 20, { hostId: 'b1', rows: [row('2:sys-a', 'success', { label: 'sys-a', containerId: 'c1' })] }),
      task('old', 'copy-cloud', 10, { hostId: 'b1', rows: [row('2:x', 'success', { label: 'old', containerId: 'c1' }), row('3:y', 'failed', { containerId: 'c2' })] }),
      task('other', 'copy-cloud', 30, { hostId: 'b2', rows: [row('1:z', 'success', { containerId: 'c1' })] }),
      task('noid', 'copy-cloud', 40, { hostId: 'b1', rows: [row('1:w', 'success')] }),
    ];
    const map = copyRecords(tasks, 'b1');
    expect([...map.entries()]).toEqual([['c1', { label: 'sys-a', systemName: 'sys-a' }]]);
    expect(copiedNameText({ label: '甲', systemName: 'sys-a' }, 'now')).toBe('甲（sys-a）');
    expect(copiedNameText({ label: '甲', systemName: 'now' }, 'now')).toBe('甲');
    expect(copiedNameText(undefined, 'now')).toBeNull();
  });
});
