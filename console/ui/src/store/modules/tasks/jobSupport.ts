// Small helpers the instance jobs share: image lists as boxes answer them, instance lookups, alias moves.
import { boxApi } from '../../../api/box/boxApi';
import type { HostConfig } from '../../../api/box/types';
import type { Instance } from '../../../api/devices/instance';
import { deleteDeviceAlias, deleteDeviceRemark, listDeviceAliases, listDeviceRemarks, setDeviceAlias, setDeviceRemark } from '../../../api/devices/names';
import { errorText } from './taskRecords';
import { wait } from './pullAndUpgrade';

export type Toast = (kind: 'success' | 'warning' | 'error', text: string) => void;
export const LIST_TIMEOUT_MS = 5000;
export const shortImage = (url: string) => url.slice(url.lastIndexOf(':') + 1);

// The image references a box's local image list names, whatever shape an entry has.
export function localImageRefs(reply: unknown): Set<string> {
  const list = Array.isArray(reply) ? reply : Array.isArray((reply as { list?: unknown[] })?.list) ? (reply as { list: unknown[] }).list : [];
  const out = new Set<string>();
  for (const e of list) {
    if (typeof e === 'string') out.add(e);
    else if (e && typeof e === 'object') {
      const r = e as Record<string, unknown>;
      for (const k of ['imageUrl', 'url', 'name', 'image']) if (typeof r[k] === 'string') out.add(r[k] as string);
      for (const k of ['repoTags', 'RepoTags']) if (Array.isArray(r[k])) for (const t of r[k] as unknown[]) if (typeof t === 'string') out.add(t);
    }
  }
  return out;
}

export async function boxHasImage(host: HostConfig, url: string): Promise<boolean> {
  return localImageRefs(await boxApi.images(host)).has(url);
}

export async function allInstances(host: HostConfig): Promise<Instance[]> {
  const r = await boxApi.listIncludingStopped<Instance>(host, { timeoutMs: LIST_TIMEOUT_MS });
  return r?.list ?? [];
}

// The local display name and remark of a container, when it has either.
export async function namesOf(containerId: string): Promise<{ alias?: string; remark?: string }> {
  const [aliases, remarks] = await Promise.all([listDeviceAliases().catch(() => []), listDeviceRemarks().catch(() => [])]);
  return { alias: aliases.find((a) => a.containerId === containerId)?.name, remark: remarks.find((r) => r.containerId === containerId)?.remark };
}

export async function moveNames(from: string, to: string, names: { alias?: string; remark?: string }): Promise<void> {
  if (names.alias) {
    await setDeviceAlias(to, names.alias);
    await deleteDeviceAlias(from);
  }
  if (names.remark) {
    await setDeviceRemark(to, names.remark);
    await deleteDeviceRemark(from);
  }
}

// The container that replaced `oldId` under the same name, stopped ones included (a re-imaged instance that
// was not started, or a box listing running ones only, still shows it): up to 8 reads a second apart.
export async function findReplacement(host: HostConfig, name: string, oldId: string, tries = 8): Promise<Instance | null> {
  for (let i = 0; i < tries; i += 1) {
    if (i) await wait(1000);
    const list = await allInstances(host);
    const hit = list.find((x) => x.name === name && x.id !== oldId);
    if (hit) return hit;
  }
  return null;
}

export { errorText };
