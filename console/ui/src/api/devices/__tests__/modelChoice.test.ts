import { describe, expect, it } from 'vitest';
import { changeNote, emptyV2Form, modelRefusal, noModelOfVersion, v2Choice, versionNotice, type VersionState } from '../modelChoice';

const models = [
  { id: 1, name: 'A', android_version: '13' },
  { id: 2, name: 'B', android_version: '12' },
];
const v = (over: Partial<VersionState>): VersionState => ({ loading: false, error: null, version: 0, mixed: false, unknown: 0, ...over });

describe('model change choices', () => {
  it('the model tab shows the first notice that applies', () => {
    const cases: [Partial<VersionState>, string][] = [
      [{ mixed: true, loading: true }, '所选云机镜像安卓版本不一致，无法选择同一机型，请分开改机'],
      [{ loading: true }, '正在识别云机镜像的安卓版本…'],
      [{ error: 'boom' }, '镜像版本识别失败（boom），机型暂不按安卓版本约束'],
      [{ version: 14 }, '机型库里没有安卓 14 的机型，无法改机（先在该宿主机补上这一版机型）'],
      [{ version: 13, unknown: 2 }, '已按安卓 13 约束机型，2 台未能识别版本'],
      [{ version: 13 }, '镜像为安卓 13，仅该版本的机型可选，其它版本已置灰'],
      [{}, '未能识别云机镜像的安卓版本，机型不按版本约束（全部可选）'],
    ];
    for (const [over, want] of cases) expect(versionNotice(v(over), models)).toBe(want);
    expect(noModelOfVersion(v({ version: 14 }), models)).toBe(true);
    expect(noModelOfVersion(v({ version: 13 }), models)).toBe(false);
    expect(modelRefusal(v({ version: 13 }), models[1])).toBe('机型与镜像的安卓版本不一致（镜像为安卓 13）');
    expect(modelRefusal(v({ version: 13 }), models[0])).toBeNull();
    expect(changeNote(true)).toBe('改机会替换当前机型，成功后自动重置云机并恢复出厂设置');
  });

  it('the V2 choice: defaults, refusals, trimmed fields, a model id only with a model', () => {
    const f = emptyV2Form();
    expect(f).toMatchObject({ mode: 'random', asyncMode: true, modifyMac: true, randomAbroad: false, language: '', modelId: null });
    expect(v2Choice(f)).toEqual({ choice: { mode: 'random', asyncMode: true, randomAbroad: false, modifyMac: true } });
    expect(v2Choice({ ...f, brand: 'vivo' })).toEqual({ choice: { mode: 'random', asyncMode: true, brand: 'vivo', randomAbroad: false, modifyMac: true } });
    expect(v2Choice({ ...f, lat: 31.2 })).toEqual({ warning: '经纬度需要同时填写（或都留空）' });
    expect(v2Choice({ ...f, mode: 'custom' })).toEqual({ warning: '自定义模式至少填写一项设备信息' });
    const custom = v2Choice({ ...f, mode: 'custom', custom: { ...f.custom, imei: ' 123 ', oaid: '  ' }, lat: 1, lng: 2 });
    expect(custom).toEqual({ choice: { mode: 'custom', asyncMode: true, lat: 1, lng: 2, custom: { imei: '123' } } });
  });
});
