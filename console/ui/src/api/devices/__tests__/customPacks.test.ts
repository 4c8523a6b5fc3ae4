import { describe, expect, it } from 'vitest';
import {
  admitProbed,
  customHint,
  customRefusal,
  libraryBlock,
  libraryRowText,
  packFileCandidate,
  poolNotice,
  screenPaths,
  versionNotice,
  type CustomState,
  type PackFile,
} from '../customPacks';
import { assignPacks, type PackCandidate } from '../packAssignment';
import type { ProfileRecord } from '../../profiles/realProfile';

const rec = (over: Partial<ProfileRecord>): ProfileRecord => ({ id: 'p1', kind: 'v3_pack', name: 'Pixel7', tags: [], androidVer: 13, useCount: 2, enabled: true, ...over });
const pack = (name: string, androidVer = 13): PackCandidate => ({ key: `lib:${name}`, kind: 'library', ref: name, name, androidVer, useCount: 0 });
const file = (name: string): PackFile => ({ path: `/d/${name}`, name, sizeBytes: 10, packAndroidVer: 13 });
const devices = (n: number) => Array.from({ length: n }, (_, i) => ({ key: `c${i}`, label: `机${i}` }));

function state(over: Partial<CustomState> & { packs?: PackCandidate[]; n?: number } = {}): CustomState {
  const candidates = over.packs ?? over.candidates ?? [];
  const n = over.n ?? 3;
  return {
    source: 'library',
    mode: 'pick',
    libraryLoading: false,
    probing: false,
    candidates,
    instances: n,
    allowReuse: false,
    target: { version: 13, mixed: false },
    result: assignPacks(devices(n), candidates, 'ordered', 1),
    ...over,
  };
}

describe('custom model packs', () => {
  it('library rows: usable or why not, and their text', () => {
    const cases: [Partial<ProfileRecord>, number, string | null][] = [
      [{}, 13, null],
      [{ enabled: false }, 13, '已停用'],
      [{ kind: 'v2_param' }, 0, '已停用'],
      [{ androidVer: 12 }, 13, '安卓 12 ≠ 目标 13'],
      [{ androidVer: 0 }, 13, '未标注安卓版本'],
      [{ androidVer: 0 }, 0, null],
    ];
    for (const [over, target, want] of cases) expect(libraryBlock(rec(over), target)).toBe(want);
    expect(libraryRowText(rec({ model: 'Pixel 7', packSize: 2048 }))).toMatch(/^Pixel 7 · 安卓 13 · .+ · 用过 2 台$/);
    expect(libraryRowText(rec({ androidVer: 0, packManifest: { model: 'M1' } as ProfileRecord['packManifest'] }))).toBe('M1 · 安卓 ? · 未知大小 · 用过 2 台');
    expect(libraryRowText(rec({}))).toBe('未解析机型 · 安卓 13 · 未知大小 · 用过 2 台');
  });

  it('chosen paths: .zip only, a name, no two of one name (any case), each path once, at most 20', () => {
    const r = screenPaths([file('A.zip')], ['/d/A.zip', '/x/a.txt', '/x/.zip', '/y/A.ZIP', '/y/Pixel7.ZIP']);
    expect(r.accepted).toEqual(['/y/Pixel7.ZIP']);
    expect(r.warnings).toEqual(['a.txt：仅支持 .zip 机型包', '.zip：文件名不能为空（文件名就是盒子里的机型名）', 'A.ZIP：与已选文件同名，盒子会互相覆盖']);
    const many = screenPaths([], Array.from({ length: 22 }, (_, i) => `/p/m${i}.zip`));
    expect(many.accepted).toHaveLength(20);
    expect(many.warnings).toEqual(['最多一次选择 20 个机型包']);
  });

  it('probed files: missing, too large, another version, a probe error still added', () => {
    expect(admitProbed([], { path: '/a/x.zip', exists: false }, 13).warning).toBe('x.zip：文件不存在或不可读');
    expect(admitProbed([], { path: '/a/x.zip', sizeBytes: 524_288_001 }, 13).warning).toBe('x.zip：超过 500 MB');
    expect(admitProbed([], { path: '/a/x.zip', sizeBytes: 5, packAndroidVer: 12 }, 13).warning).toBe('x.zip：包内安卓 12，与目标安卓 13 不一致');
    const odd = admitProbed([], { path: '/a/x.zip', sizeBytes: 5, error: 'bad' }, 13);
    expect(odd.file).toMatchObject({ name: 'x.zip', packAndroidVer: 0 });
    expect(odd.warning).toBe('x.zip：包内信息未能解析（bad），仍可尝试导入');
    expect(packFileCandidate(file('Pixel7.ZIP'))).toMatchObject({ key: 'file:/d/Pixel7.ZIP', kind: 'file', ref: '/d/Pixel7.ZIP', useCount: 0 });
  });

  it('hints by source, mode and counts', () => {
    const cases: [Partial<CustomState> & { packs?: PackCandidate[]; n?: number }, string][] = [
      [{ mode: 'random', libraryLoading: true }, '正在加载真参库…'],
      [{ mode: 'random', packs: [pack('A'), pack('B')] }, '将从当前筛选的 2 个机型包里随机分配 3 台'],
      [{ mode: 'random' }, '当前筛选里没有可用的 V3 机型包'],
      [{}, '先勾选要用的机型包'],
      [{ source: 'upload' }, '先选择要上传的 .zip'],
      [{ packs: [pack('A')] }, '1 个机型包将用于全部 3 台'],
      [{ packs: [pack('A'), pack('B'), pack('C')], n: 2 }, '已选 3 个，多选了 1 个（只用到前 2 个）'],
      [{ packs: [pack('A'), pack('B')] }, '已选 2 个 / 3 台'],
    ];
    for (const [over, want] of cases) expect(customHint(state(over))).toBe(want);
  });

  it('the pool, the versions and the confirm gate', () => {
    const short = state({ packs: [pack('A'), pack('B')] });
    expect(poolNotice(short)).toEqual({ error: '机型包还差 1 个；勾选「允许复用」可继续', note: null });
    expect(customRefusal(short)).toBe('机型包还差 1 个；勾选「允许复用」可继续');
    const reuse = state({ packs: [pack('A'), pack('B')], allowReuse: true });
    expect(poolNotice(reuse)).toEqual({ error: null, note: '1 台将复用机型包' });
    expect(customRefusal(reuse)).toBeNull();
    expect(reuse.result.assignments[2]).toMatchObject({ pack: { name: 'A' }, reuse: true });

    const cases: [Partial<CustomState> & { packs?: PackCandidate[]; n?: number }, string | null, string | null][] = [
      [{ probing: true, packs: [pack('A')] }, '正在读取机型包，请稍候', null],
      [{ libraryLoading: true, packs: [pack('A')] }, '正在加载真参库，请稍候', null],
      [{ target: { version: 0, mixed: true }, packs: [pack('A')] }, '所选云机镜像安卓版本不一致，请分开改机', '所选云机镜像安卓版本不一致，无法套用同一批机型包，请分开改机'],
      [{}, '请选择要用的机型包', null],
      [{ packs: [pack('A', 12)], n: 1 }, '机型包 A 是安卓 12，与目标安卓 13 不一致', '有分配的机型包与目标镜像安卓版本不一致，不能套用'],
      [{ target: { version: 0, mixed: false }, packs: [pack('A')], n: 1 }, null, '未能识别云机镜像的安卓版本，无法校验机型包版本'],
      [{ packs: [pack('A'), pack('B'), pack('C')] }, null, null],
    ];
    for (const [over, refusal, notice] of cases) {
      const s = state(over);
      expect([customRefusal(s), versionNotice(s)]).toEqual([refusal, notice]);
    }
  });
});
