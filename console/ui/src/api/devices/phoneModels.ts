// Phone-model choices shared by several boxes: the online models every box offers, grouped by Android version,
// and the request bodies of a model change.
import type { OnlineModel } from './createPlan';
import { versionLabel, versionOf } from './mirrors';

export interface ModelGroup {
  version: number;
  label: string;
  models: OnlineModel[];
}

const modelKey = (m: OnlineModel) => `${String(m.id)}\u0000${versionOf(m.android_version)}`;

// Only a model every box lists with the same id and Android version can be given to all targets at once.
export function commonOnlineModels(perBox: OnlineModel[][]): OnlineModel[] {
  if (!perBox.length) return [];
  const [first, ...rest] = perBox;
  const others = rest.map((list) => new Set(list.map(modelKey)));
  return first.filter((m) => others.every((s) => s.has(modelKey(m))));
}

export function commonLocalModels(perBox: string[][]): string[] {
  if (!perBox.length) return [];
  const [first, ...rest] = perBox;
  const others = rest.map((list) => new Set(list));
  return [...new Set(first)].filter((n) => others.every((s) => s.has(n)));
}

// Highest version first; models without a version ("未标注版本") last.
export function modelGroups(models: OnlineModel[]): ModelGroup[] {
  const byVersion = new Map<number, OnlineModel[]>();
  for (const m of models) {
    const v = versionOf(m.android_version);
    byVersion.set(v, [...(byVersion.get(v) ?? []), m]);
  }
  return [...byVersion.entries()]
    .sort(([a], [b]) => (a === 0 ? 1 : b === 0 ? -1 : b - a))
    .map(([version, list]) => ({ version, label: versionLabel(version), models: list }));
}

export const modelTitle = (m: OnlineModel) => {
  const v = versionOf(m.android_version);
  return v > 0 ? `${m.name}（安卓 ${v}）` : m.name;
};

// Why a model cannot be picked for targets of the given version (0: no constraint).
export function modelBlock(m: OnlineModel, target: number): string | null {
  const v = versionOf(m.android_version);
  if (!target || v === target) return null;
  return v > 0 ? `需改用安卓 ${v} 镜像` : '未标注安卓版本';
}

export function searchModels(models: OnlineModel[], text: string): OnlineModel[] {
  const needle = text.trim().toLowerCase();
  return needle ? models.filter((m) => m.name.toLowerCase().includes(needle)) : models;
}

export interface ModelChoice {
  mode: 'model';
  modelId: string | number;
  localModel?: string;
  countryCode: string;
  resetAfter: boolean;
  startAfterReset: boolean;
}

export function switchModelBody(name: string, c: Pick<ModelChoice, 'modelId' | 'localModel' | 'countryCode'>) {
  return { name, modelId: c.modelId, ...(c.localModel ? { localModel: c.localModel } : {}), countryCode: c.countryCode };
}
