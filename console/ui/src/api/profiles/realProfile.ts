// The device-profile library's commands as the pages call them. Every wrapper needs the desktop program.
import { invoke, isDesktop } from '../desktop';
import type { ImportDecision, ProbeResult } from './profileImport';
import type { PackManifest } from './packMeta';

export const DESKTOP_REQUIRED = '真机参数库需要在桌面端使用';

export interface ProfileRecord {
  id: string;
  kind: 'v2_param' | 'v3_pack';
  name: string;
  tags: string[];
  note?: string | null;
  source?: string | null;
  androidVer: number;
  brand?: string | null;
  model?: string | null;
  customJson?: string | null;
  devdataJson?: string | null;
  payloadFormat?: 'json' | 'raw' | string | null;
  fieldSources?: Record<string, 'generated' | 'manual'> | null;
  importExt?: string | null;
  detectBasis?: string | null;
  storedPath?: string | null;
  packSize?: number | null;
  packSha256?: string | null;
  packManifest?: PackManifest | null;
  useCount: number;
  lastUsedAt?: string | null;
  enabled: boolean;
  createdAt?: string;
  updatedAt?: string;
  fingerprint?: string | null;
  sourceDevice?: string | null;
}

export interface ListQuery {
  bucket?: string;
  keyword?: string;
  sort?: string;
  dir?: 'asc' | 'desc';
  page?: number;
  pageSize?: number;
  includeDisabled?: boolean;
}

export interface UpsertV2Input {
  id?: string;
  name: string;
  tags?: string[];
  note?: string;
  source?: string;
  customJson: string;
  devdataJson?: string;
  payloadFormat: 'json';
  fieldSources?: Record<string, string>;
  importExt?: string;
  detectBasis?: string;
  androidVer?: number;
  brand?: string;
  model?: string;
  allowDuplicate?: boolean;
}

export interface UsageInput {
  profileId: string;
  device: string;
  hostIp: string;
  // Text: the library's reader takes no number here.
  apiPort: string;
  ok: boolean;
  message?: string;
}

function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!isDesktop()) return Promise.reject(new Error(DESKTOP_REQUIRED));
  return invoke<T>(cmd, args);
}

export const getProfileConfigApi = () => call<{ storageRoot: string }>('profile_get_config');
export const setProfileStorageRootApi = (root: string) => call<unknown>('profile_set_storage_root', { root });
export const listProfilesApi = (query: ListQuery) => call<{ list: ProfileRecord[]; total: number }>('profile_list', { query });
export const profileBucketStatsApi = () => call<{ key: string; count: number }[]>('profile_bucket_stats');
export const upsertProfileV2Api = (input: UpsertV2Input) => call<{ id: string; duplicate?: boolean; duplicateOf?: string | null }>('profile_upsert_v2', { input });
export const setProfileEnabledApi = (id: string, enabled: boolean) => call<unknown>('profile_update_meta', { input: { id, enabled } });
export const deleteProfileApi = (id: string) => call<unknown>('profile_delete', { id });
export const exportProfilesApi = (ids: string[]) => call<unknown[]>('profile_export', { ids });
export const probeProfileFilesApi = (paths: string[]) => call<ProbeResult[]>('profile_probe', { paths });
export const importProfilesApi = (decisions: ImportDecision[]) =>
  call<{ path: string; ok: boolean; name?: string; duplicate?: boolean; duplicateOf?: string | null; message?: string }[]>('profile_import', { decisions });
export const appendProfileUsageApi = (input: UsageInput) => call<unknown>('profile_usage_append', { input: { ...input, apiPort: String(input.apiPort) } });
export const listProfileUsageApi = (profileId: string) =>
  call<{ id: string | number; device: string; ok: boolean; message?: string | null; usedAt: string }[]>('profile_usage_list', { profileId, limit: 200 });
export const refreshProfileMetaApi = () => call<number>('profile_refresh_meta');

// The home folder's number among the desktop layer's base directories.
const HOME_DIRECTORY = 21;
export const resolveHomePath = (rest: string) => invoke<string>('plugin:path|resolve_directory', { directory: HOME_DIRECTORY, path: rest });

export const ROOT_NOT_ABSOLUTE = '新目录需要是绝对路径（以 / 或 ~/ 开头）';

/**
 * The storage root as the library must get it: a leading "~" becomes the home folder; anything still not
 * absolute is refused here, because the library would put it under the console's working folder.
 */
export async function absoluteStorageRoot(input: string, home: (rest: string) => Promise<string> = resolveHomePath): Promise<string> {
  let root = input.trim();
  if (root === '~' || root.startsWith('~/')) root = await home(root.slice(2));
  if (!root.startsWith('/')) throw new Error(ROOT_NOT_ABSOLUTE);
  return root;
}
