// How a batch image switch groups its instances: by the Android version of their current image, images that
// fit every box model of a group, and one batch per box.
import type { HostConfig } from '../box/types';
import type { Instance } from './instance';
import { fitsBox, instanceImageVersion, isV3Image, versionOf, type Mirror } from './mirrors';

export interface BatchTarget {
  phone: Instance;
  host: HostConfig;
  label: string;
}

export interface VersionGroup {
  version: number;
  targets: BatchTarget[];
}

export function groupByVersion(targets: BatchTarget[], images: Mirror[]): { groups: VersionGroup[]; unknown: BatchTarget[] } {
  const by = new Map<number, BatchTarget[]>();
  const unknown: BatchTarget[] = [];
  for (const t of targets) {
    const v = instanceImageVersion(t.phone.image, images);
    if (!(v > 0)) unknown.push(t);
    else by.set(v, [...(by.get(v) ?? []), t]);
  }
  return { groups: [...by].sort((a, b) => b[0] - a[0]).map(([version, list]) => ({ version, targets: list })), unknown };
}

// V3 images of exactly that version that fit the box model of every target of the group.
export function groupImages(group: VersionGroup, images: Mirror[], models: Record<string, string>): Mirror[] {
  const boxModels = [...new Set(group.targets.map((t) => models[t.host.id] ?? ''))];
  return images.filter((m) => isV3Image(m) && versionOf(m.os_ver) === group.version && boxModels.every((b) => fitsBox(m, b)));
}

export interface SwitchBatch {
  host: HostConfig;
  version: number;
  image: string;
  targets: BatchTarget[];
}

// The instances of a group that really switch (not already on the image), one batch per box.
export function batchesOf(group: VersionGroup, image: string): SwitchBatch[] {
  const byBox = new Map<string, SwitchBatch>();
  for (const t of group.targets) {
    if (t.phone.image === image) continue;
    const b = byBox.get(t.host.id) ?? { host: t.host, version: group.version, image, targets: [] };
    b.targets.push(t);
    byBox.set(t.host.id, b);
  }
  return [...byBox.values()];
}
