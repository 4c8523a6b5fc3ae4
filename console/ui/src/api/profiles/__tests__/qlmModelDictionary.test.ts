import { describe, expect, it } from 'vitest';
import { qlmBrands, qlmBtNamePool, qlmModelById, qlmModelDictionary, qlmModelsOf } from '../qlmModelDictionary';

describe('phone-model dictionary', () => {
  it('lists the brands in the vendor order with the known rows', () => {
    expect(qlmBrands).toEqual(['samsung', 'vivo', 'Xiaomi', 'HONOR', 'OPPO', 'google', 'Redmi', 'HUAWEI', 'Meizu', 'OnePlus', 'realme', 'Sony', 'TECNO', 'INFINIX']);
    expect(qlmModelDictionary.map((g) => g.brand)).toEqual(qlmBrands);
    const rows = qlmModelDictionary.flatMap((g) => g.models.map((m) => [g.brand, m.model, m.id]));
    expect(rows).toEqual([
      ['samsung', 'SM-S901U', 97], ['google', 'Pixel 3', 67], ['OnePlus', 'PGKM10', 161], ['realme', 'RMX3370', 163],
      ['Sony', 'J9110', 187], ['TECNO', 'TECNO-LG8n', 233], ['INFINIX', 'X676B-GL', 234],
    ]);
    const ids = rows.map((r) => r[2] as number);
    expect(new Set(ids).size).toBe(ids.length);
    expect(ids.every((id) => id >= 7 && id <= 261)).toBe(true);
  });

  it.each([
    ['samsung', [{ model: 'SM-S901U', id: 97 }]],
    ['vivo', []],
    ['Samsung', []],
    ['nokia', []],
  ])('looks up %s by exact name', (brand, models) => {
    expect(qlmModelsOf(brand)).toEqual(models);
  });

  it('finds a model by id and gives the Bluetooth-name pool with its fallback', () => {
    expect(qlmModelById(187)).toEqual({ brand: 'Sony', model: 'J9110', id: 187 });
    expect(qlmModelById(8)).toBeUndefined();
    expect(qlmBtNamePool('google')).toEqual(['Pixel 3']);
    expect(qlmBtNamePool('Xiaomi')).toEqual(['Galaxy S22', 'Pixel 8']);
    expect(qlmBtNamePool('unknown')).toEqual(['Galaxy S22', 'Pixel 8']);
  });
});
