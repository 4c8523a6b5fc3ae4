import { describe, expect, it } from 'vitest';
import { duplicateInput, formOf, generateAll, randomBar, saveInput, SAMPLE_TEXT } from '../editorForm';
import type { ProfileRecord } from '../realProfile';

describe('editor form and save', () => {
  it('reads text keys into the form and leaves the others', () => {
    expect(formOf('{"imei":"1","apps":[1],"n":2,"x":"y"}')).toEqual({ fields: { imei: '1', x: 'y' }, otherKeys: ['apps', 'n'] });
    expect(formOf('[1]')).toBeNull();
    expect(JSON.parse(SAMPLE_TEXT)).toEqual(Object.fromEntries(['androidId', 'imei', 'imsi', 'iccid', 'seriesNum', 'btaddr', 'btname', 'wifiMac', 'wifiName', 'oaid', 'aaid', 'vaid'].map((k) => [k, ''])));
  });

  it('bulk generation skips hand-edited keys unless included; nothing to do is said', () => {
    const fields = { imei: '', wifiName: 'mine', custom: 'k' };
    const hand = new Set(['wifiName']);
    const r = generateAll(fields, hand, {}, false, { brand: 'samsung', region: 'zh', random: () => 0 });
    expect(r.fields).toEqual({ imei: '352981470000006', wifiName: 'mine', custom: 'k' });
    expect(r.sources).toEqual({ imei: 'generated', wifiName: 'manual' });
    expect(generateAll(fields, hand, {}, true, { brand: 'samsung', region: 'zh', random: () => 0 }).fields.wifiName).toBe('MyWiFi-5G');
    expect(generateAll({ custom: 'k' }, hand, {}, false, { brand: 'samsung', region: 'zh' }).message).toBe('没有可随机的新字段');
    expect(randomBar(fields, hand, 'Redmi', 'zh')).toEqual({ label: ' 🎲 随机1 / 2 键 · 跳过 1 个手改', warning: '⚠ 当前品牌的号段池只有 2 个,容易撞同源。' });
  });

  it('save input keeps the row and the derived metadata; a duplicate save drops only the id', () => {
    const row = { id: 'r1', source: 'imported', devdataJson: '{"env":[]}', importExt: 'txt', detectBasis: 'utf8+json', androidVer: 11, brand: 'b0', model: null } as unknown as ProfileRecord;
    const text = ' {"imei":"1","env":[{"name":"ro.product.model","value":"M9"}]} ';
    const first = saveInput(row, { text, name: ' ', tags: ['t'], note: ' n ', sources: { imei: 'generated' } });
    expect(first).toEqual({
      id: 'r1', name: '未命名参数-2键', tags: ['t'], note: 'n', source: 'imported', customJson: text.trim(), devdataJson: '{"env":[]}', payloadFormat: 'json',
      fieldSources: { imei: 'generated' }, importExt: 'txt', detectBasis: 'utf8+json', androidVer: 11, brand: 'b0', model: 'M9',
    });
    const again = duplicateInput(first, '');
    expect(again).toEqual({ ...first, id: undefined, name: '未命名参数', allowDuplicate: true });
    expect('id' in again).toBe(false);
    expect(saveInput(null, { text: '{"a":"1"}', name: 'x', tags: [], note: '', sources: {} })).toEqual({ name: 'x', tags: [], source: 'manual', customJson: '{"a":"1"}', payloadFormat: 'json', importExt: 'json', androidVer: 0 });
  });
});
