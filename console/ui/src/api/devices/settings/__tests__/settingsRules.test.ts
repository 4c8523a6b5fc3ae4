import { describe, expect, it } from 'vitest';
import { batchAudioText, readStored, withRecent } from '../audioRules';
import { installVerdict, isPackage, percentDone, serveName, sizeText, stateText } from '../fileRules';
import { chooseCountry, chooseLanguage, COUNTRIES, initialLanguageChoice, isKnownLanguage, LANGUAGES, languageHint } from '../languageCountries';
import { currentValues, presetOf, restartOn, restartText, submitLabel } from '../modifyInfo';
import { filterLines, slotUseIp, statusTag, stopQuestion } from '../proxyRules';
import { lcgRandom } from '../../../../utils/randomSource';

describe('container settings dialog', () => {
  it('presets, hints and current values', () => {
    expect(presetOf({ width: 1080, height: 1920 })).toBe('1080P');
    expect(presetOf({ width: 1080, height: 1921 })).toBe('自定义');
    const a = { id: 'a', name: 'a', doboxWidth: '720', doboxHeight: '1280', doboxDpi: '320', doboxFps: '30' };
    expect(currentValues([a, { ...a }])).toBe('720 × 1280 · DPI 320 · FPS 30');
    expect(currentValues([a, { ...a, doboxDpi: '480' }])).toBe('各台不同');
    expect(currentValues([])).toBe('—');
  });

  it.each([
    [{ allRunning: false, chosen: true, targets: 1, hasFields: true }, false, '有云机未运行，写入后下次开机生效', '写入'],
    [{ allRunning: true, chosen: null, targets: 1, hasFields: true }, true, '写入后立即重启云机使其生效（约 1 分钟）', '写入并重启'],
    [{ allRunning: true, chosen: null, targets: 2, hasFields: true }, false, '仅写入，下次开机生效', '写入（2 台）'],
    [{ allRunning: true, chosen: true, targets: 2, hasFields: false }, true, '写入后立即重启云机使其生效（约 1 分钟）', '仅重启（2 台）'],
  ])('restart %#', (s, on, text, label) => {
    expect(restartOn(s)).toBe(on);
    expect(restartText(s)).toBe(text);
    expect(submitLabel(s.hasFields, on, s.targets)).toBe(label);
  });
});

describe('proxy lines', () => {
  const line = (ip: string, remarks: string | null, groupId: string | null = null) =>
    ({ id: ip, ip, port: '1080', username: 'u', password: 'p', expTime: null, groupId, remarks, createDate: null, updateDate: null });
  const lines = [line('10.0.0.1', 'VIP 美国'), line('10.0.0.2', null, 'g1'), line('192.168.1.9', 'plain', 'g1')];
  it.each([
    ['vip', null, ['10.0.0.1']],
    ['10.0', null, ['10.0.0.1', '10.0.0.2']],
    ['', 'g1', ['10.0.0.2', '192.168.1.9']],
    ['plain', 'g1', ['192.168.1.9']],
  ])('filter %j in group %j', (text, group, ips) => expect(filterLines(lines, text, group).map((l) => l.ip)).toEqual(ips));
  it('status, slot record and stop question', () => {
    expect(slotUseIp(lines[0])).toBe('10.0.0.1:1080');
    expect([statusTag({ status: 1 }), statusTag({ status: 0 }), statusTag({ status: 1, statusText: '运行中' })]).toEqual(['已启动', '未启动', '运行中']);
    expect(stopQuestion(['a'])).toBe('确定关闭 a 的代理吗？');
    expect(stopQuestion(['a', 'b'])).toBe('确定关闭已选 2 台设备的代理吗？');
  });
});

describe('files', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.00 KB'],
    [1536 * 1024, '1.50 MB'],
    [200 * 1024 ** 3, '200.00 GB'],
    [3 * 1024 ** 4, '3.00 TB'],
  ])('%i bytes read %s', (n, text) => expect(sizeText(n)).toBe(text));
  it('packages, progress, states and served names', () => {
    expect([isPackage(' a.APK '), isPackage('a.apk.txt'), isPackage('apk')]).toEqual([true, false, false]);
    expect([percentDone(0, 0), percentDone(1, 3), percentDone(5, 3)]).toEqual([0, 33, 100]);
    expect([stateText('ready', true), stateText('fail', false)]).toEqual(['等待安装', '上传失败']);
    expect(serveName(1700000000000, lcgRandom(1))).toMatch(/^upload-1700000000000-[0-9a-z]{8}\.apk$/);
  });
  it.each([
    [{ successNames: ['a'] }, { done: true }],
    [{ failedMap: { a: 'INSTALL_FAILED_OLDER_SDK' } }, { failed: 'INSTALL_FAILED_OLDER_SDK' }],
    [{ failedMap: { a: '' } }, { failed: '盒子报告安装失败' }],
    [{ status: 'Canceled' }, { failed: '盒子报告安装失败' }],
    [{ status: 'running', successNames: [] }, null],
  ])('install task %j', (reply, verdict) => expect(installVerdict(reply)).toEqual(verdict));
});

describe('language and country', () => {
  it('dictionaries', () => {
    expect(LANGUAGES).toHaveLength(83);
    expect(COUNTRIES).toHaveLength(212);
    for (const c of COUNTRIES) expect(isKnownLanguage(c.language), c.code).toBe(true);
    const lang = Object.fromEntries(COUNTRIES.map((c) => [c.code, c.language]));
    expect([lang.RU, lang.DE, lang.GB, lang.IT, lang.JP, lang.SC]).toEqual(['os', 'hsb', 'cy', 'fur', 'ja', 'en']);
    expect(COUNTRIES.find((c) => c.code === 'TW')?.name).toBe('中国台湾');
  });
  it('the language follows the country until chosen by hand', () => {
    let c = initialLanguageChoice();
    expect(c).toEqual({ country: 'US', language: 'en', follows: true });
    c = chooseCountry(c, 'JP');
    expect(c.language).toBe('ja');
    expect(languageHint(c)).toBe('文档字典：日本 → ja（日语（ja））（切换国家会自动带出该语言）');
    c = chooseLanguage(c, 'en');
    c = chooseCountry(c, 'BR');
    expect(c).toEqual({ country: 'BR', language: 'en', follows: false });
    expect(languageHint(c)).toMatch(/^已手动指定语言/);
    expect(chooseCountry(initialLanguageChoice('XX'), 'XX').language).toBe('en');
  });
});

describe('audio', () => {
  it('stored values, recent list and batch texts', () => {
    expect([readStored('true'), readStored('["a"]'), readStored('media'), readStored(null)]).toEqual([true, ['a'], 'media', null]);
    expect(withRecent(['a', 'b', 'c', 'd', 'e'], 'c')).toEqual(['c', 'a', 'b', 'd', 'e']);
    expect(withRecent(['a', 'b', 'c', 'd', 'e'], 'f')).toEqual(['f', 'a', 'b', 'c', 'd']);
    expect(batchAudioText(true, 1, 1, '')).toBe('开始播放完成 1 台，失败 1 台（未知错误）');
    expect(batchAudioText(false, 3, 0, '')).toBe('3 台云机停止播放成功');
  });
});
