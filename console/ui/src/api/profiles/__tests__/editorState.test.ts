import { describe, expect, it } from 'vitest';
import { customContentError, deriveMeta, splitProfile } from '../editorState';

describe('custom content and derived metadata', () => {
  it.each([
    ['{"a":1}', null],
    ['{}', '对象里至少要有一个键'],
    ['[1]', '顶层需要是一个 JSON 对象（cmd=15 的 custom)'],
    ['{"a":1,}', '多了一个逗号（最后一个属性后面不能有逗号)'],
  ])('%j → %s', (text, err) => expect(customContentError(text)).toBe(err));

  it('reads brand, model and version from the first environment list', () => {
    const env = [
      { name: 'ro.product.manufacturer', value: 'samsung' },
      { description: 'persist.ro.product.model', value: ' SM-S901U ' },
      { id: 3, 'ro.build.version.release': 1, value: '13' },
      { name: 'ro.product.brand', value: '   ' },
    ];
    expect(deriveMeta(JSON.stringify({ dev_data: { env } }))).toEqual({ brand: 'samsung', model: 'SM-S901U', androidVer: 13 });
    expect(deriveMeta(JSON.stringify({ env: 'x', devData: { env: [{ name: 'ro.product.marketname', value: 'Galaxy' }, { name: 'ro.product.model', value: 'M' }] } }))).toEqual({ model: 'Galaxy' });
    expect(deriveMeta(JSON.stringify({ env: [{ name: 'ro.build.version.release', value: 'Tiramisu' }] }))).toEqual({});
    expect(deriveMeta('not json')).toEqual({});
  });
});

describe('split for writing', () => {
  it('sends identity fields in order, serialno as seriesNum, device data as its source text', () => {
    const text = '{"x":1,"imei":" 35 ","androidId":"a","serialno":"","seriesNum":"S1","btname":7,"uptime":5,"contacts":[],"env":[{"v":1.50}],"sensors":null,"cpuinfo":"c","iccid":89860012345678901234}';
    const s = splitProfile(text);
    expect(s.custom).toBe('{\n  "androidId": "a",\n  "seriesNum": "S1",\n  "imei": "35"\n}');
    expect(s.devData).toBe('{"env":[{"v":1.50}],"cpuinfo":"c"}');
    expect(s.summary).toEqual({ customCount: 3, devDataKeys: ['env', 'cpuinfo'], skippedKeys: ['contacts', 'uptime'], empty: false });
  });

  it.each([
    ['{"contacts":[1],"uptime":3}', { custom: '', devData: undefined, empty: true }],
    ['{"serialno":"A","seriesNum":"B"}', { custom: '{\n  "seriesNum": "A"\n}', devData: undefined, empty: false }],
    ['  raw text ', { custom: 'raw text', devData: undefined, empty: false }],
    ['  ', { custom: '', devData: undefined, empty: true }],
  ])('%j', (text, want) => {
    const s = splitProfile(text);
    expect({ custom: s.custom, devData: s.devData, empty: s.summary.empty }).toEqual(want);
  });
});
