import { describe, expect, it, vi } from 'vitest';
import { batchTargets, rowTarget, type TargetSource } from '../applyTargets';
import { writeProfileItem } from '../profileWrite';
import { pickPlan, targetKey, type PlanEntry } from '../applyPlan';
import type { ProfileRecord } from '../realProfile';

const entry: PlanEntry = { key: '127.0.0.9/d1', device: 'd1', kind: 'v2_param', profileId: 'p', name: 'n', hostIp: '127.0.0.9', apiPort: '9001', reuse: false, usedBefore: false };
const profile = (customJson: string | null, payloadFormat = 'json') => ({ id: 'p', customJson, payloadFormat }) as ProfileRecord;
const deps = (fail?: string) => ({
  write: vi.fn(async () => {
    if (fail) throw new Error(fail);
    return 'ok';
  }),
  record: vi.fn(async () => undefined),
});

// Two instances of one name on two boxes, each planned its own profile.
function twoOfOneName() {
  const targets = [
    { name: 'same', hostIp: '127.0.0.9', apiPort: '9001' },
    { name: 'same', hostIp: '127.0.0.10', apiPort: '9001' },
  ];
  const plan = pickPlan(targets, [
    { id: 'a', name: 'A', useCount: 0 },
    { id: 'b', name: 'B', useCount: 0 },
  ]);
  const rows = Object.fromEntries(plan.entries.map((e) => [e.key, { ...profile('{"serialno":"S"}'), id: e.profileId }]));
  return { targets, plan, rows };
}

describe('profile write step', () => {
  it('writes to the API port the target has now, its targets given as a list or keyed by instance', async () => {
    const { plan, rows } = twoOfOneName();
    const now = [
      { name: 'same', hostIp: '127.0.0.10', apiPort: '9102' },
      { name: 'same', hostIp: '127.0.0.9', apiPort: '9101' },
    ];
    for (const targets of [now, new Map(now.map((t) => [targetKey(t), t]))]) {
      const d = deps();
      for (const e of plan.entries) await writeProfileItem(e, rows, targets, d);
      expect((d.write.mock.calls as unknown as [string, string][]).map((c) => `${c[0]}:${c[1]}`)).toEqual(['127.0.0.9:9101', '127.0.0.10:9102']);
    }
  });

  it('tells apart instances of one name on two boxes', async () => {
    const { targets, plan, rows } = twoOfOneName();
    const d = deps();
    for (const e of plan.entries) await writeProfileItem(e, rows, targets, d);
    expect((d.write.mock.calls as unknown as [string][]).map((c) => c[0])).toEqual(['127.0.0.9', '127.0.0.10']);
    const recorded = d.record.mock.calls as unknown as [{ hostIp: string; profileId: string }][];
    expect(recorded.map(([r]) => [r.hostIp, r.profileId])).toEqual([
      ['127.0.0.9', 'a'],
      ['127.0.0.10', 'b'],
    ]);
  });

  it('splits a JSON profile and records the success', async () => {
    const d = deps();
    await writeProfileItem(entry, { '127.0.0.9/d1': profile('{"serialno":"S","imei":"1","env":[1.50]}') }, [], d);
    expect(d.write).toHaveBeenCalledWith('127.0.0.9', '9001', { format: 'json', custom: '{\n  "seriesNum": "S",\n  "imei": "1"\n}', devData: '{"env":[1.50]}' });
    expect(d.record).toHaveBeenCalledWith({ profileId: 'p', device: 'd1', hostIp: '127.0.0.9', apiPort: '9001', ok: true });
  });

  it('sends a raw profile as the raw write', async () => {
    const d = deps();
    await writeProfileItem(entry, { '127.0.0.9/d1': profile('a=b\n', 'raw') }, [], d);
    expect(d.write).toHaveBeenCalledWith('127.0.0.9', '9001', { format: 'raw', custom: 'a=b\n' });
  });

  it.each([
    [{}, '没有分配到参数'],
    [{ '127.0.0.9/d1': profile('{"contacts":[],"uptime":1}') }, '这份参数既没有身份字段也没有设备数据,下发没有意义'],
    [{ '127.0.0.9/d1': profile('not json') }, '顶层需要是一个 JSON 对象（cmd=15 的 custom)'],
    [{ '127.0.0.9/d1': profile(null, 'raw') }, '这份参数既没有身份字段也没有设备数据,下发没有意义'],
  ])('refuses before any request: %j', async (rows, message) => {
    const d = deps();
    await expect(writeProfileItem(entry, rows as Record<string, ProfileRecord>, [], d)).rejects.toThrow(message);
    expect(d.write).not.toHaveBeenCalled();
    expect(d.record).not.toHaveBeenCalled();
  });

  it('a failed write is recorded with its text; a failed record fails the item too', async () => {
    const d = deps('failed');
    await expect(writeProfileItem(entry, { '127.0.0.9/d1': profile('{"imei":"1"}') }, [], d)).rejects.toThrow('failed');
    expect(d.record).toHaveBeenCalledWith(expect.objectContaining({ ok: false, message: 'failed' }));
    const r = deps();
    r.record.mockRejectedValueOnce(new Error('state is locked'));
    await expect(writeProfileItem(entry, { '127.0.0.9/d1': profile('{"imei":"1"}') }, [], r)).rejects.toThrow('state is locked');
    expect(r.record).toHaveBeenLastCalledWith(expect.objectContaining({ ok: false, message: 'state is locked' }));
    await expect(writeProfileItem({ ...entry, apiPort: '' }, { '127.0.0.9/d1': profile('{"imei":"1"}') }, [], deps())).rejects.toThrow('无 API 端口');
  });

  it('targets: usable first, the others with their reasons', () => {
    const s = (name: string, more: Partial<TargetSource>): TargetSource => ({ name, hostIp: 'h', apiPort: '1', running: true, androidType: 'V2', supportsProfile: true, ...more });
    const r = batchTargets([s('v3', { androidType: 'V3', supportsProfile: false }), s('a', {}), s('off', { running: false }), s('noport', { running: false, apiPort: '' })]);
    expect(r).toEqual({
      targets: [
        { name: 'a', hostIp: 'h', apiPort: '1' },
        { name: 'v3', hostIp: 'h', apiPort: '1', unavailable: 'V3 不支持自定义参数（cmd=15 仅 V2）' },
        { name: 'off', hostIp: 'h', apiPort: '1', unavailable: '不在运行' },
        { name: 'noport', hostIp: 'h', apiPort: '', unavailable: '无 API 端口' },
      ],
    });
    expect(batchTargets([s('off', { running: false })])).toEqual({ message: '所选云机中没有可写的 V2 云机（cmd=15 仅 V2 可用）' });
    expect(rowTarget(s('x', { apiPort: '' }))).toEqual({ message: '该云机暂无 API 端口，无法写入真机参数' });
  });
});
