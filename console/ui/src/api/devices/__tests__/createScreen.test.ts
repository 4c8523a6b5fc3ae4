import { describe, expect, it } from 'vitest';
import { createDefaults } from '../createPlan';
import { containerImageLabel, createBlock, fitSelection, mergePrefs, modelImageMismatch, modelMissing, prefsOf, screenBlock } from '../createScreen';
import { resetBody, targetsOf } from '../../../views/cloud/devices/actions/lifecycleHooks';
import type { HostConfig } from '../../box/types';
import type { Instance } from '../instance';

const a13 = { name: 'A13', url: 'reg/a:13', os_ver: '13' };
const a12 = { name: 'A12', url: 'reg/a:12', os_ver: '12' };
const model13 = { id: 7, name: 'Pixel', android_version: '13' };

describe('create rules', () => {
  it.each([
    [{ width: 1080, height: 2400, dpi: 440 }, ''],
    [{ width: 1080, height: 2400, dpi: 700 }, '真机 DPI 700 超出可创建区间（120-640）'],
    [{ width: 3000, height: 2400, dpi: 700 }, '真机 3000 × 2400 超出可创建区间（宽 240-2160，高 240-3840）'],
  ])('screen %j blocks with %j', (screen, text) => expect(screenBlock(screen)).toBe(text));

  it('selection follows the count: trimmed to its first slots or filled in slot order', () => {
    expect(fitSelection([4, 2, 7, 9], 2, 12)).toEqual([2, 4]);
    expect(fitSelection([3], 3, 12)).toEqual([1, 2, 3]);
    expect(fitSelection([], 1, 12)).toEqual([1]);
  });

  it('the first blocking reason, in order', () => {
    const form = createDefaults();
    const base = { box: true, loadingImages: false, image: a13, tab: 'v3' as const, form, model: model13, bridgeValid: true };
    expect(createBlock({ ...base, box: false })).toBe('请先选择盒子');
    expect(createBlock({ ...base, image: undefined, loadingImages: true })).toBe('正在加载镜像');
    expect(createBlock({ ...base, image: undefined })).toBe('请选择可用镜像');
    expect(createBlock({ ...base, model: undefined })).toBe('请选择在线机型或本地机型');
    expect(createBlock({ ...base, model: undefined, tab: 'v2' })).toBe('');
    expect([modelMissing('v3', undefined, ''), modelMissing('v3', undefined, 'local-a'), modelMissing('v3', model13, ''), modelMissing('v2', undefined, '')]).toEqual([
      'V3 云机必须选择在线机型或本地机型',
      '',
      '',
      '',
    ]);
    expect(createBlock({ ...base, form: { ...form, bridgeMode: true }, bridgeValid: false })).toBe('请填写有效的桥接 IP');
    expect(createBlock({ ...base, image: a12 })).toBe('机型与镜像的安卓版本不一致');
    expect(modelImageMismatch(model13, a12)).toBe('在线机型是安卓 13，与镜像的安卓 12 不一致');
    expect(createBlock(base)).toBe('');
  });

  it('preferences: merged over the defaults, foreign types and unreadable text ignored, name and image never kept', () => {
    const d = createDefaults();
    const merged = mergePrefs(d, JSON.stringify({ dns: '8.8.8.8', dpi: 'x', magisk: true, onlineModelId: 7, name: 'n', imageUrl: 'u' }));
    expect([merged.dns, merged.dpi, merged.magisk, merged.onlineModelId, merged.name, merged.imageUrl]).toEqual(['8.8.8.8', 320, true, 7, '', '']);
    expect(mergePrefs(d, '{oops')).toEqual(d);
    expect(Object.keys(JSON.parse(prefsOf({ ...d, name: 'n', remark: 'r' })))).not.toContain('name');
    expect(containerImageLabel({ name: 'C', url: 'u', os_ver: '11', sys_ver: '2', sys_ver_des: '2.1' })).toBe('C（安卓 11） · 2.1');
  });

  it('reset requests by family and the targets of a card or a batch', () => {
    const choice = { countryCode: 'US', start: true };
    expect(resetBody({ name: 'v3', androidType: 'V3' }, choice)).toEqual({ path: '/android', body: { name: 'v3', countryCode: 'US', start: true } });
    expect(resetBody({ name: 'v2', androidType: 'V2' }, choice)).toEqual({ path: '/androidV2', body: { name: 'v2', start: true } });
    const host = { id: 'h', name: 'B' } as HostConfig;
    const phone = { id: 'c1', name: 'p1' } as Instance;
    const label = (p: Instance) => `L-${p.name}`;
    expect(targetsOf({ host, phone }, label)).toEqual([{ name: 'p1', label: 'L-p1', host, phone }]);
    expect(targetsOf({ cards: [{ key: 'k', host, phone, running: null }] }, label)).toEqual([{ name: 'p1', label: 'L-p1', host, phone }]);
  });
});
