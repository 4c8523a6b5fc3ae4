// The change-log page's pure parts: the platform a browser runs on, and loading the release notes.
import { invoke, isDesktop } from '../../api/desktop';
import { RELEASE_BASE } from './updater';

export type Platform = 'macos' | 'windows' | 'android' | 'linux';
export type Channel = 'stable' | 'beta';
export const PLATFORMS: Platform[] = ['macos', 'windows', 'android', 'linux'];
export const CHANNELS: Channel[] = ['stable', 'beta'];
export const CHANGELOG_LIMIT = 20;

export interface ChangelogItem {
  versionName: string | null;
  versionCode: number | null;
  releaseDate: string | null;
  notes: string | null;
}

export function platformFromUserAgent(ua: string): Platform {
  if (ua.includes('Windows')) return 'windows';
  if (ua.includes('Android')) return 'android';
  if (ua.includes('Linux')) return 'linux';
  return 'macos';
}

export class NeedRuntimeError extends Error {}

// The page's chosen platform and channel are sent as chosen; the console's update channel is not touched.
export async function loadChangelog(platform: Platform, channel: Channel): Promise<ChangelogItem[]> {
  if (!isDesktop()) throw new NeedRuntimeError();
  return invoke<ChangelogItem[]>('updater_changelog', { baseUrl: RELEASE_BASE, platform, channel, limit: CHANGELOG_LIMIT });
}
