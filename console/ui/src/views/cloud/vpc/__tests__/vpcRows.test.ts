import { describe, expect, it } from 'vitest';
import type { VpcRecord } from '../../../../api/vpc/vpcTypes';
import { ALL_GROUPS, filterVpcRecords, groupNameOf, importSummary, keepSameRows, NO_GROUP, ungroupedCount, vpcFormError } from '../vpcRows';

const rec = (id: string, ip: string, groupId: string | null | undefined, remarks?: string): VpcRecord => ({
  id,
  ip,
  port: '80',
  username: '',
  password: '',
  groupId,
  remarks,
});

const records = [
  rec('a', 'Proxy.Example.com', 'group-1', 'Line A'),
  rec('b', '1.2.3.4', null),
  rec('c', '1.2.3.5', undefined, 'line b'),
  rec('d', '1.2.3.6', '', 'x'),
  rec('e', '1.2.3.7', 'group-gone'),
];

describe('proxy line filters', () => {
  it.each([
    [{ ip: 'proxy.EXAMPLE', remarks: '', group: ALL_GROUPS }, ['a']],
    [{ ip: '', remarks: 'line', group: ALL_GROUPS }, ['c']],
    [{ ip: '', remarks: 'Line', group: ALL_GROUPS }, ['a']],
    [{ ip: '', remarks: '', group: NO_GROUP }, ['b', 'c']],
    [{ ip: '', remarks: '', group: 'group-1' }, ['a']],
    [{ ip: '1.2.3', remarks: '', group: NO_GROUP }, ['b', 'c']],
    [{ ip: '', remarks: '', group: 'group-deleted' }, []],
    [{ ip: '', remarks: '', group: ALL_GROUPS }, ['a', 'b', 'c', 'd', 'e']],
  ])('%j keeps %j', (filters, ids) => expect(filterVpcRecords(records, filters).map((r) => r.id)).toEqual(ids));

  it('keeps the shown list when a filter change shows the same lines, else takes the new one', () => {
    const all = (ip: string) => filterVpcRecords(records, { ip, remarks: '', group: ALL_GROUPS });
    const shown = all('1.2');
    expect(keepSameRows(all('1.2.3'), shown)).toBe(shown);
    const fewer = all('1.2.3.4');
    expect(keepSameRows(fewer, shown)).toBe(fewer);
    const reordered = [...shown].reverse();
    expect(keepSameRows(reordered, shown)).toBe(reordered);
  });

  it('counts only lines without a group as ungrouped', () => expect(ungroupedCount(records)).toBe(2));

  it('names groups, unknown ones and none', () => {
    const byId = new Map([['group-1', { id: 'group-1', name: 'G1' }]]);
    expect(records.map((r) => groupNameOf(r.groupId, byId))).toEqual(['G1', '未分组', '未分组', '未知分组', '未知分组']);
  });
});

describe('form and import texts', () => {
  it.each([
    ['', '80', 'IP 和端口不能为空'],
    ['1.2.3.4', '  ', 'IP 和端口不能为空'],
    ['1.2.3.4', '70000', '端口号必须是 1-65535 之间的整数'],
    ['1.2.3.4', '8.5', '端口号必须是 1-65535 之间的整数'],
    ['1.2.3.4', ' 8080 ', null],
  ])('%j:%j → %s', (ip, port, text) => expect(vpcFormError(ip, port)).toBe(text));

  it('counts skipped duplicates', () => {
    expect(importSummary(3, 5)).toBe('已导入 3 条线路，跳过 2 条重复');
    expect(importSummary(5, 5)).toBe('已导入 5 条线路');
  });
});
