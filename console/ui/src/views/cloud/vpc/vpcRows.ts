// What the proxies page shows of its lines: filters, group names, form checks and the import summary.
import { isPortNumber } from '../../../api/vpc/vpcLines';
import type { VpcGroup, VpcRecord } from '../../../api/vpc/vpcTypes';

export const ALL_GROUPS = '__all__';
export const NO_GROUP = '__none__';

export interface VpcFilters {
  ip: string;
  remarks: string;
  group: string;
}

// Only null (or absent) means no group: an empty id is a group that does not exist.
const hasGroup = (r: VpcRecord) => r.groupId != null;

export function filterVpcRecords(records: VpcRecord[], f: VpcFilters): VpcRecord[] {
  // Read once: the filters are reactive, and a read per line would be a tracked access per line.
  const ip = f.ip.toLowerCase();
  const { remarks, group } = f;
  return records.filter((r) => {
    if (ip && !r.ip.toLowerCase().includes(ip)) return false;
    if (remarks && !(r.remarks ?? '').includes(remarks)) return false;
    if (group === NO_GROUP) return !hasGroup(r);
    if (group && group !== ALL_GROUPS) return r.groupId === group;
    return true;
  });
}

// The previous result when a filter change shows exactly the same lines (typing a longer prefix often does), so
// the table is not rendered again for nothing.
export function keepSameRows(next: VpcRecord[], previous: VpcRecord[]): VpcRecord[] {
  if (next.length !== previous.length) return next;
  for (let i = 0; i < next.length; i += 1) if (next[i] !== previous[i]) return next;
  return previous;
}

export const ungroupedCount = (records: VpcRecord[]): number => records.filter((r) => !hasGroup(r)).length;

export function groupNameOf(groupId: string | null | undefined, byId: Map<string, VpcGroup>): string {
  if (groupId == null) return '未分组';
  return byId.get(groupId)?.name ?? '未知分组';
}

export const groupOptionLabel = (g: VpcGroup): string => `${g.name} (${g.ipCount ?? 0})`;

// The form's refusal, or null when it may be saved.
export function vpcFormError(ip: string, port: string): string | null {
  if (!ip.trim() || !port.trim()) return 'IP 和端口不能为空';
  if (!isPortNumber(port.trim())) return '端口号必须是 1-65535 之间的整数';
  return null;
}

export function importSummary(added: number, parsed: number): string {
  const skipped = parsed - added;
  return skipped > 0 ? `已导入 ${added} 条线路，跳过 ${skipped} 条重复` : `已导入 ${added} 条线路`;
}
