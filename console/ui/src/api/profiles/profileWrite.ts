// Writing an assigned profile to one V2 instance and recording the write in the library. A raw profile goes
// out as the raw write (its text as the instance's data); a JSON profile must be an object, split into the
// identity fields and device data the instance takes.
import { errorMessage } from '../errors';
import { NOT_AN_OBJECT, splitProfile } from './editorState';
import { checkJson } from './payloadJson';
import { targetKey, type ApplyTarget, type PlanEntry } from './applyPlan';
import type { ProfileRecord, UsageInput } from './realProfile';

export const NOTHING_TO_SEND = '这份参数既没有身份字段也没有设备数据,下发没有意义';

export interface ProfileWriteDeps {
  write: (hostIp: string, apiPort: string, p: { format: string; custom: string; devData?: string }) => Promise<unknown>;
  record: (input: UsageInput) => Promise<unknown>;
}

// The request of one profile, or the reason it cannot be sent (no request, no record).
export function writeRequest(profile: ProfileRecord): { format: string; custom: string; devData?: string } | { refused: string } {
  const text = profile.customJson ?? '';
  if (profile.payloadFormat === 'raw') return text.trim() ? { format: 'raw', custom: text } : { refused: NOTHING_TO_SEND };
  const c = checkJson(text);
  if (!c.ok || !c.isObject) return { refused: NOT_AN_OBJECT };
  const s = splitProfile(text);
  if (s.summary.empty) return { refused: NOTHING_TO_SEND };
  return { format: 'json', custom: s.custom, ...(s.devData ? { devData: s.devData } : {}) };
}

/** One item of the write step; throws the item's error text. `targets` may come keyed by `targetKey` (a batch
 *  looks up each of its hundreds of items in it). */
export async function writeProfileItem(
  entry: PlanEntry,
  rows: Record<string, ProfileRecord>,
  targets: readonly ApplyTarget[] | ReadonlyMap<string, ApplyTarget>,
  deps: ProfileWriteDeps,
): Promise<void> {
  const profile = rows[entry.key];
  if (!profile) throw new Error('没有分配到参数');
  const target = 'get' in targets ? targets.get(entry.key) : targets.find((t) => targetKey(t) === entry.key);
  const apiPort = target?.apiPort ?? entry.apiPort;
  const hostIp = target?.hostIp ?? entry.hostIp;
  if (!apiPort) throw new Error('无 API 端口');
  const req = writeRequest(profile);
  if ('refused' in req) throw new Error(req.refused);
  const base = { profileId: profile.id, device: entry.device, hostIp, apiPort: String(apiPort) };
  try {
    await deps.write(hostIp, String(apiPort), req);
    await deps.record({ ...base, ok: true });
  } catch (e) {
    const message = errorMessage(e);
    await deps.record({ ...base, ok: false, message }).catch(() => undefined);
    throw new Error(message);
  }
}
