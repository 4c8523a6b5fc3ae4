import { describe, expect, it } from 'vitest';
import { lcgRandom } from '../../../utils/randomSource';
import { writeSimApps } from '../appSimWrite';
import type { SimEntry } from '../appSimRules';

const entries: SimEntry[] = [{ pkg: ' com.a.b ', label: 'A', versionCode: '80078', versionName: '8.0.78' }];

describe('writeSimApps', () => {
  it.each([
    { names: ['one'], fail: [], perTarget: true, want: { level: 'success', text: 'ok:one', store: true, close: true } },
    { names: ['one'], fail: ['one'], perTarget: true, want: { level: 'error', text: 'one：设备拒绝', store: false, close: false } },
    { names: ['a', 'b'], fail: [], perTarget: false, want: { level: 'success', text: '2 台云机全部写入成功', store: true, close: true } },
    { names: ['a', 'b'], fail: [], perTarget: true, want: { level: 'success', text: '2 台云机全部写入成功，各台版本已小幅抖动', store: true, close: true } },
    { names: ['a', 'b', 'c'], fail: ['b'], perTarget: false, want: { level: 'warning', text: '完成 2 台，失败 1 台', store: false, close: true } },
  ])('$names failing $fail', async ({ names, fail, perTarget, want }) => {
    const sent: [string, SimEntry[]][] = [];
    const out = await writeSimApps(
      names.map((name) => ({ name })),
      entries,
      perTarget,
      async (t, list) => {
        sent.push([t.name, list]);
        if (fail.includes(t.name)) throw new Error('设备拒绝');
        return `ok:${t.name}`;
      },
      lcgRandom(3),
    );
    expect(out).toEqual(want);
    // Every target is tried, in order, with trimmed entries; jitter only with several targets.
    expect(sent.map(([n]) => n)).toEqual(names);
    const jittered = perTarget && names.length > 1;
    for (const [, list] of sent) {
      expect(list[0].pkg).toBe('com.a.b');
      expect(list[0].versionCode !== '80078').toBe(jittered);
    }
  });
});
