import { describe, expect, it } from 'vitest';
import { brandOf, cryptoRandom, generateField, luhnDigit, luhnValid, smallPoolWarning, type RandomSource } from '../generators';

const seq = (...values: number[]): RandomSource => {
  let i = 0;
  return () => values[i++ % values.length];
};

describe('identity generators', () => {
  it('Luhn check digit', () => {
    expect(luhnDigit('49015420323751')).toBe(8);
    expect(luhnValid('490154203237518')).toBe(true);
    expect(luhnDigit('12a')).toBeNull();
  });

  it('1,000 draws follow each format', () => {
    const tacs = ['35298147', '35724108', '35961203', '35447725', '35880319', '35610294'];
    for (let n = 0; n < 1000; n++) {
      const imei = generateField('imei', { brand: ' SAMSUNG ', region: 'zh', random: cryptoRandom }) as string;
      expect(imei).toMatch(/^\d{15}$/);
      expect(tacs).toContain(imei.slice(0, 8));
      expect(luhnValid(imei)).toBe(true);
      const iccid = generateField('iccid', { brand: 'samsung', region: 'zh' }) as string;
      expect(iccid).toMatch(/^8986(00|01|03|11)\d{14}$/);
      expect(luhnValid(iccid)).toBe(true);
      for (const key of ['btaddr', 'wifiMac']) {
        const mac = generateField(key, { brand: 'vivo', region: 'en' }) as string;
        expect(mac).toMatch(/^([0-9a-f]{2}:){5}[0-9a-f]{2}$/);
        const first = parseInt(mac.slice(0, 2), 16);
        expect(first & 1).toBe(0);
        expect(first & 2).toBe(2);
      }
    }
  });

  it('fixed draws give fixed values', () => {
    const ctx = (random: RandomSource) => ({ brand: 'google', region: 'ja', random });
    expect(generateField('androidId', ctx(seq(0.999)))).toBe('ffffffffffffffff');
    expect(generateField('imsi', ctx(seq(0.5, 0.1)))).toBe('440501515151515');
    expect(generateField('seriesNum', ctx(seq(0.99, 0.7)))).toBe('G1FBFBFBFBF');
    expect(generateField('btname', ctx(seq(0.3)))).toBe('Pixel 3');
    expect(generateField('btname', { brand: 'vivo', region: 'zh', random: seq(0.6) })).toBe('Pixel 8');
    expect(generateField('wifiName', ctx(seq(0)))).toBe('MyWiFi-5G');
    expect(generateField('oaid', ctx(seq(0.0625)))).toBe('11111111-1111-1111-1111-111111111111');
    expect(generateField('vaid', ctx(seq(0.0625)))).toHaveLength(32);
    expect(generateField('contacts', ctx(seq(0)))).toBeUndefined();
    expect(brandOf('nokia')).toBe('samsung');
  });

  it('warns about small pools among the keys to generate', () => {
    expect(smallPoolWarning(['androidId', 'imei'], 'Redmi', 'zh')).toBe('⚠ 当前品牌的号段池只有 2 个,容易撞同源。');
    expect(smallPoolWarning(['androidId', 'wifiName'], 'samsung', 'zh')).toBe('');
  });
});
