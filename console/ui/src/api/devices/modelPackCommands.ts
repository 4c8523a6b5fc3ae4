// The console's side of a custom model change: a pack file imported into a box, and a library pack written out
// as its .zip.
import { invoke, isDesktop } from '../desktop';
import { exportProfilesApi } from '../profiles/realProfile';
import type { HostConfig } from '../box/types';

export const IMPORT_NEEDS_DESKTOP = '机型包导入需要桌面端';

// The box's reply text (the console passes it through).
export function importModelPack(host: Pick<HostConfig, 'ip' | 'port'>, zipPath: string): Promise<string> {
  if (!isDesktop()) return Promise.reject(new Error(IMPORT_NEEDS_DESKTOP));
  return invoke<string>('model_pack_import', { hostIp: host.ip, hostPort: Number(host.port) || 8000, zipPath }).then((r) => (typeof r === 'string' ? r : JSON.stringify(r ?? '')));
}

// The written file's path, or null when the library wrote none.
export async function exportLibraryPack(profileId: string): Promise<string | null> {
  const out = await exportProfilesApi([profileId]);
  const first = Array.isArray(out) ? out.find((p): p is string => typeof p === 'string' && !!p) : undefined;
  return first ?? null;
}
