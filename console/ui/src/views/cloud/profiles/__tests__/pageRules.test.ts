import { describe, expect, it } from 'vitest';
import { bucketLabel, bucketList, chooseSort, emptyText, rowLine, rowTexts, shortFingerprint, shortTime, sourceLabel } from '../pageRules';
import type { ProfileRecord } from '../../../../api/profiles/realProfile';

describe('profiles page rules', () => {
  it('buckets: Android 17 to 10 at 0 without counted versions, else the counted ones', () => {
    const empty = bucketList([]);
    expect(empty.map((b) => `${b.label}:${b.count}`)).toEqual(['全部:0', 'V2 参数:0', 'V3 机型包:0', '安卓 17:0', '安卓 16:0', '安卓 15:0', '安卓 14:0', '安卓 13:0', '安卓 12:0', '安卓 11:0', '安卓 10:0', '未使用过:0', '近 7 天用过:0']);
    const some = bucketList([{ key: 'all', count: 3 }, { key: 'and12', count: 1 }, { key: 'and14', count: 2 }, { key: 'and0', count: 5 }]);
    expect(some.filter((b) => b.indent).map((b) => b.key)).toEqual(['and14', 'and12']);
    expect([bucketLabel('tag:x'), bucketLabel('and13'), bucketLabel('odd')]).toEqual(['x', '安卓 13', 'odd']);
  });

  it('sort choice', () => {
    let s = chooseSort({ sort: 'useCount', dir: 'desc' }, 'name');
    expect(s).toEqual({ sort: 'name', dir: 'asc' });
    s = chooseSort(s, 'name');
    expect(s).toEqual({ sort: 'name', dir: 'desc' });
    expect(chooseSort(s, 'useCount')).toEqual({ sort: 'useCount', dir: 'desc' });
  });

  it('row texts', () => {
    const r = { kind: 'v2_param', customJson: '{"a":1,"b":2}', devdataJson: '{}' } as ProfileRecord;
    expect(rowLine(r)).toBe(' JSON · 2 键 + 环境数据');
    expect(rowLine({ ...r, customJson: 'x', devdataJson: null })).toBe(' JSON · 0 键');
    expect(rowLine({ kind: 'v3_pack', packSize: 1024, packManifest: { entries: 2 } } as ProfileRecord)).toBe('1 KB · 2 条目');
    expect(rowTexts({ ...r, fieldSources: { imei: 'generated', mac: 'generated', model: 'manual' } })).toEqual({ line: ' JSON · 2 键 + 环境数据', generated: 2 });
    expect(rowTexts({ ...({ kind: 'v3_pack', packSize: 1024, packManifest: { entries: 2 } } as ProfileRecord), fieldSources: { imei: 'generated' } })).toEqual({ line: '1 KB · 2 条目', generated: 0 });
    expect(shortTime('2026-12-15T06:12:55')).toBe('12-15 06:12');
    expect(shortTime(null)).toBe('—');
    expect(shortFingerprint('0123456789abcdef01')).toBe('01234567…ef01');
    expect([sourceLabel('pasted'), sourceLabel('imported'), sourceLabel('captured'), sourceLabel('manual')]).toEqual(['粘贴', '导入', '采集', '手工']);
    expect([emptyText('k', 'all'), emptyText('', 'all'), emptyText('', 'and12')]).toEqual(['没有匹配的参数', '参数库还是空的', '「安卓 12」下还没有参数']);
  });
});
