// The box vendor's V2 phone-model dictionary: model names and the vendor's model ids, grouped by brand.
// Only rows whose vendor id is known are listed (see README.md beside this file); the ids are sent to
// instances as they are, so none may be guessed.
import data from './qlmModels.json';

export interface QlmModel {
  model: string;
  id: number;
}

export interface QlmBrandGroup {
  brand: string;
  models: readonly QlmModel[];
}

const rows = data.models as Record<string, QlmModel[]>;

/** The brands, in the vendor's order (also the order of the model pickers). */
export const qlmBrands: readonly string[] = Object.freeze([...data.brands]);

/** Every brand with its models, in brand order; brands without a known model have an empty list. */
export const qlmModelDictionary: readonly QlmBrandGroup[] = Object.freeze(
  qlmBrands.map((brand) => Object.freeze({ brand, models: Object.freeze((rows[brand] ?? []).map((m) => Object.freeze({ ...m }))) })),
);

const byBrand = new Map(qlmModelDictionary.map((g) => [g.brand, g.models]));
const byId = new Map(qlmModelDictionary.flatMap((g) => g.models.map((m) => [m.id, { brand: g.brand, ...m }] as const)));

/** Models of a brand, by its exact name; an unknown brand gives an empty list. */
export function qlmModelsOf(brand: string): readonly QlmModel[] {
  return byBrand.get(brand) ?? [];
}

/** The brand and model name of a vendor model id, or undefined. */
export function qlmModelById(id: number): { brand: string; model: string; id: number } | undefined {
  return byId.get(id);
}

/** Bluetooth names used when a brand has no model in the dictionary. */
export const QLM_BT_NAME_FALLBACK: readonly string[] = Object.freeze(['Galaxy S22', 'Pixel 8']);

/** The Bluetooth-name pool of a brand: its model names, or the fallback names when it has none. */
export function qlmBtNamePool(brand: string): readonly string[] {
  const models = qlmModelsOf(brand);
  return models.length ? models.map((m) => m.model) : QLM_BT_NAME_FALLBACK;
}
