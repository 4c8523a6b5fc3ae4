// The proxy lines and their groups: the console's directory inside the desktop program, the page's local storage
// in a plain browser. Inside the desktop program nothing goes to page storage, not even after a failed command:
// the records carry their passwords.
import { invoke, isDesktop } from '../desktop';
import type { VpcGroup, VpcRecord } from './vpcTypes';

export type { VpcGroup, VpcRecord };

export const VPC_RECORDS_KEY = 'vpc-records';
export const VPC_GROUPS_KEY = 'vpc-groups';

function randomTail(): string {
  const bytes = new Uint8Array(6);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => (b % 36).toString(36)).join('');
}

export const newVpcId = (): string => `vpc-${Date.now()}-${randomTail()}`;
export const newGroupId = (): string => `group-${Date.now()}`;

const text = (v: unknown): string => (typeof v === 'string' ? v : v == null ? '' : String(v));
const optionalText = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

// The record as the console reads it: required fields as strings ("" for a blank user or password), no group as
// null, nothing beyond the record's own fields.
export function vpcWireRecord(r: VpcRecord): VpcRecord {
  return {
    id: r.id || newVpcId(),
    ip: text(r.ip),
    port: text(r.port),
    username: text(r.username),
    password: text(r.password),
    expTime: optionalText(r.expTime),
    groupId: optionalText(r.groupId),
    remarks: typeof r.remarks === 'string' ? r.remarks : null,
    createDate: optionalText(r.createDate),
    updateDate: optionalText(r.updateDate),
  };
}

function readList<T>(key: string): T[] {
  try {
    const v = JSON.parse(localStorage.getItem(key) ?? '[]');
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

const writeList = (key: string, list: unknown[]) => localStorage.setItem(key, JSON.stringify(list));
const sameLine = (a: VpcRecord, b: VpcRecord) => a.ip === b.ip && a.port === b.port;

export async function listVpc(): Promise<VpcRecord[]> {
  if (isDesktop()) return invoke<VpcRecord[]>('list_vpc', { groupId: null });
  return readList<VpcRecord>(VPC_RECORDS_KEY);
}

export async function saveVpc(input: VpcRecord): Promise<void> {
  const record = vpcWireRecord(input);
  if (isDesktop()) {
    await invoke('save_vpc', { record });
    return;
  }
  const list = readList<VpcRecord>(VPC_RECORDS_KEY);
  const at = list.findIndex((r) => r.id === record.id);
  if (at >= 0) list[at] = { ...list[at], ...record, updateDate: new Date().toISOString() };
  else list.unshift({ ...record, createDate: new Date().toISOString() });
  writeList(VPC_RECORDS_KEY, list);
}

// The number of records stored; lines already listed are skipped.
export async function batchSaveVpc(input: VpcRecord[]): Promise<number> {
  const records = input.map(vpcWireRecord);
  if (isDesktop()) return Number(await invoke<number>('batch_save_vpc', { records })) || 0;
  const list = readList<VpcRecord>(VPC_RECORDS_KEY);
  let added = 0;
  for (const r of records) {
    if (list.some((x) => sameLine(x, r))) continue;
    list.unshift({ ...r, createDate: new Date().toISOString() });
    added += 1;
  }
  writeList(VPC_RECORDS_KEY, list);
  return added;
}

export async function deleteVpc(ids: string[]): Promise<void> {
  if (!ids.length) return;
  if (isDesktop()) {
    await invoke('delete_vpc', { ids });
    return;
  }
  const drop = new Set(ids);
  writeList(
    VPC_RECORDS_KEY,
    readList<VpcRecord>(VPC_RECORDS_KEY).filter((r) => !drop.has(r.id)),
  );
}

export async function listVpcGroups(): Promise<VpcGroup[]> {
  if (isDesktop()) return invoke<VpcGroup[]>('list_vpc_groups');
  const records = readList<VpcRecord>(VPC_RECORDS_KEY);
  return readList<VpcGroup>(VPC_GROUPS_KEY).map((g) => ({
    id: g.id,
    name: g.name,
    ipCount: records.filter((r) => r.groupId === g.id).length,
  }));
}

export async function saveVpcGroup(id: string, name: string): Promise<void> {
  if (!name.trim()) throw new Error('分组名称不能为空');
  if (isDesktop()) {
    await invoke('save_vpc_group', { id, name });
    return;
  }
  const list = readList<VpcGroup>(VPC_GROUPS_KEY);
  const at = list.findIndex((g) => g.id === id);
  if (at >= 0) list[at] = { id, name };
  else list.unshift({ id, name });
  writeList(VPC_GROUPS_KEY, list);
}

export async function deleteVpcGroup(id: string): Promise<void> {
  if (isDesktop()) {
    await invoke('delete_vpc_group', { id });
    return;
  }
  writeList(
    VPC_GROUPS_KEY,
    readList<VpcGroup>(VPC_GROUPS_KEY).filter((g) => g.id !== id),
  );
}
