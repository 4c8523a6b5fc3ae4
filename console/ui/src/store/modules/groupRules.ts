// Device groups: named, coloured sets of slots kept on the devices page. Every rule here is pure: it takes the
// current state (and scope) and answers the next one, so the page can store it and tests can drive it.
import { isValidSlotKey } from '../../api/devices/instance';

export const GROUP_COLORS = ['blue', 'green', 'orange', 'purple', 'teal', 'pink'] as const;
export type GroupColor = (typeof GROUP_COLORS)[number];
export const GROUP_COLOR_HEX: Record<GroupColor, string> = {
  blue: '#409eff',
  green: '#67c23a',
  orange: '#e6a23c',
  purple: '#9b59d0',
  teal: '#14b8a6',
  pink: '#f06ea9',
};

export const MAX_GROUPS = 50;
export const MAX_MEMBERS = 200;
export const MAX_NAME = 20;
export const MAX_NOTE = 60;

export interface DeviceGroup {
  id: string;
  name: string;
  members: string[];
  note?: string;
  color: GroupColor;
  createdAt: number;
  updatedAt: number;
}

export interface GroupsState {
  v: 1;
  activeTab: string;
  groups: DeviceGroup[];
  scopeBackup: { all: string[]; ip: string[] };
}

export type GroupIssue = 'empty' | 'charset' | 'tooLong' | 'reserved' | 'duplicate' | 'limit';
export type Outcome<T> = ({ ok: true } & T) | { ok: false; reason: GroupIssue };

export const defaultGroupsState = (): GroupsState => ({ v: 1, activeTab: 'all', groups: [], scopeBackup: { all: [], ip: [] } });

export const groupTab = (id: string): string => `g:${id}`;
export const tabGroupId = (tab: string): string | null => (tab.startsWith('g:') ? tab.slice(2) : null);
export const activeGroup = (s: GroupsState): DeviceGroup | null => {
  const id = tabGroupId(s.activeTab);
  return id ? (s.groups.find((g) => g.id === id) ?? null) : null;
};

const chars = (s: string): string[] => Array.from(s);
export const cutChars = (s: string, n: number): string => chars(s).slice(0, n).join('');

export const normalizeName = (name: string): string => String(name ?? '').trim().replace(/\s+/g, ' ');

// Names compare without white space and case, and without a final "分组" or "组" (unless nothing would remain).
export function nameKey(name: string): string {
  const k = String(name ?? '').replace(/\s+/g, '').toLowerCase();
  for (const tail of ['分组', '组']) if (k.endsWith(tail) && k.length > tail.length) return k.slice(0, -tail.length);
  return k;
}

const RESERVED = new Set(['全部设备', '按ip分组', '全部', '按ip'].map(nameKey));

export function checkName(name: string, groups: DeviceGroup[], exceptId?: string): GroupIssue | null {
  const raw = String(name ?? '');
  const n = normalizeName(raw);
  if (!n) return 'empty';
  if (/[/\\\r\n\t]/.test(raw)) return 'charset';
  if (chars(n).length > MAX_NAME) return 'tooLong';
  const key = nameKey(n);
  if (RESERVED.has(key)) return 'reserved';
  if (groups.some((g) => g.id !== exceptId && nameKey(g.name) === key)) return 'duplicate';
  return null;
}

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';
export function newGroupId(now: number, random: () => number = Math.random): string {
  let tail = '';
  for (let i = 0; i < 6; i += 1) tail += BASE36[Math.floor(random() * 36) % 36];
  return `g-${now.toString(36)}-${tail}`;
}

// The first `max` valid, unique slot keys; `overflow` counts the valid ones left out.
export function cleanMembers(keys: readonly unknown[], max = MAX_MEMBERS): { members: string[]; overflow: number } {
  const seen = new Set<string>();
  for (const k of keys) if (isValidSlotKey(k)) seen.add(k);
  const all = [...seen];
  return { members: all.slice(0, max), overflow: Math.max(0, all.length - max) };
}

const replaceGroup = (s: GroupsState, g: DeviceGroup): GroupsState => ({ ...s, groups: s.groups.map((x) => (x.id === g.id ? g : x)) });

// Saves the scope of the view being left: a group keeps it as its members, the other views in `scopeBackup`.
export function leaveView(s: GroupsState, scope: readonly string[], now: number): GroupsState {
  const g = activeGroup(s);
  if (g) return replaceGroup(s, { ...g, members: cleanMembers(scope).members, updatedAt: now });
  const tab = s.activeTab === 'ip' ? 'ip' : 'all';
  return { ...s, scopeBackup: { ...s.scopeBackup, [tab]: [...scope] } };
}

const viewScope = (s: GroupsState): string[] => {
  const g = activeGroup(s);
  if (g) return [...g.members];
  return [...(s.activeTab === 'ip' ? s.scopeBackup.ip : s.scopeBackup.all)];
};

export function validTab(s: GroupsState): string {
  if (s.activeTab === 'all' || s.activeTab === 'ip') return s.activeTab;
  return activeGroup(s) ? s.activeTab : 'all';
}

export function selectView(s: GroupsState, scope: readonly string[], tab: string, now: number): { state: GroupsState; scope: string[] } {
  const left = leaveView(s, scope, now);
  const next = { ...left, activeTab: tab };
  const state = { ...next, activeTab: validTab(next) };
  return { state, scope: viewScope(state) };
}

export interface GroupForm {
  name: string;
  color?: GroupColor;
  note?: string;
}

export function createGroup(
  s: GroupsState,
  form: GroupForm,
  scope: readonly string[],
  now: number,
  random?: () => number,
): Outcome<{ state: GroupsState; group: DeviceGroup; scope: string[] }> {
  if (s.groups.length >= MAX_GROUPS) return { ok: false, reason: 'limit' };
  const reason = checkName(form.name, s.groups);
  if (reason) return { ok: false, reason };
  const group: DeviceGroup = {
    id: newGroupId(now, random),
    name: normalizeName(form.name),
    members: [],
    color: form.color && GROUP_COLORS.includes(form.color) ? form.color : GROUP_COLORS[s.groups.length % GROUP_COLORS.length],
    createdAt: now,
    updatedAt: now,
  };
  const note = cutChars(String(form.note ?? '').trim(), MAX_NOTE);
  if (note) group.note = note;
  const left = leaveView(s, scope, now);
  return { ok: true, group, scope: [], state: { ...left, groups: [...left.groups, group], activeTab: groupTab(group.id) } };
}

export function renameGroup(s: GroupsState, id: string, form: GroupForm, now: number): Outcome<{ state: GroupsState }> {
  const g = s.groups.find((x) => x.id === id);
  if (!g) return { ok: false, reason: 'empty' };
  const reason = checkName(form.name, s.groups, id);
  if (reason) return { ok: false, reason };
  const name = normalizeName(form.name);
  const color = form.color && GROUP_COLORS.includes(form.color) ? form.color : g.color;
  const note = form.note === undefined ? g.note : cutChars(form.note.trim(), MAX_NOTE) || undefined;
  if (name === g.name && color === g.color && note === g.note) return { ok: true, state: s };
  const next: DeviceGroup = { ...g, name, color, updatedAt: now };
  if (note) next.note = note;
  else delete next.note;
  return { ok: true, state: replaceGroup(s, next) };
}

export function cycleColor(s: GroupsState, id: string, now: number): GroupsState {
  const g = s.groups.find((x) => x.id === id);
  if (!g) return s;
  const color = GROUP_COLORS[(GROUP_COLORS.indexOf(g.color) + 1) % GROUP_COLORS.length];
  return replaceGroup(s, { ...g, color, updatedAt: now });
}

export function moveGroup(s: GroupsState, id: string, delta: 1 | -1): GroupsState {
  const i = s.groups.findIndex((x) => x.id === id);
  const j = i + delta;
  if (i < 0 || j < 0 || j >= s.groups.length) return s;
  const groups = [...s.groups];
  [groups[i], groups[j]] = [groups[j], groups[i]];
  return { ...s, groups };
}

// "<name> 副本", then with a counter from 2. A base too long for the counter is shortened before it, so every
// name finds a free copy name (at most 50 groups exist, so a counter below 52 is always free).
export function duplicateName(name: string, groups: DeviceGroup[]): string {
  const taken = (n: string) => groups.some((g) => nameKey(g.name) === nameKey(n));
  const first = normalizeName(cutChars(`${name} 副本`, MAX_NAME));
  if (!taken(first)) return first;
  const stem = first.replace(/\d+$/, '');
  for (let n = 2; ; n += 1) {
    const counter = String(n);
    const candidate = normalizeName(cutChars(stem, MAX_NAME - counter.length) + counter);
    if (!taken(candidate)) return candidate;
  }
}

export function duplicateGroup(s: GroupsState, id: string, now: number, random?: () => number): Outcome<{ state: GroupsState; group: DeviceGroup }> {
  const i = s.groups.findIndex((x) => x.id === id);
  if (i < 0) return { ok: false, reason: 'empty' };
  if (s.groups.length >= MAX_GROUPS) return { ok: false, reason: 'limit' };
  const src = s.groups[i];
  const group: DeviceGroup = {
    ...src,
    id: newGroupId(now, random),
    name: duplicateName(src.name, s.groups),
    members: [...src.members],
    createdAt: now,
    updatedAt: now,
  };
  const groups = [...s.groups];
  groups.splice(i + 1, 0, group);
  return { ok: true, group, state: { ...s, groups } };
}

// Deleting the active group returns to the default view with the scope it had there.
export function deleteGroup(s: GroupsState, id: string): { state: GroupsState; scope: string[] | null } {
  const wasActive = tabGroupId(s.activeTab) === id;
  const state = { ...s, groups: s.groups.filter((g) => g.id !== id) };
  if (!wasActive) return { state, scope: null };
  const back = { ...state, activeTab: 'all' };
  return { state: back, scope: [...back.scopeBackup.all] };
}

export function addMembers(g: DeviceGroup, keys: readonly string[], now: number): { group: DeviceGroup; added: number; overflow: number } {
  const have = new Set(g.members);
  const fresh = cleanMembers(keys, Infinity).members.filter((k) => !have.has(k));
  const room = Math.max(0, MAX_MEMBERS - g.members.length);
  const take = fresh.slice(0, room);
  return { group: take.length ? { ...g, members: [...g.members, ...take], updatedAt: now } : g, added: take.length, overflow: fresh.length - take.length };
}

export function removeMembers(g: DeviceGroup, keys: readonly string[], now: number): DeviceGroup {
  const drop = new Set(keys);
  const members = g.members.filter((k) => !drop.has(k));
  return members.length === g.members.length ? g : { ...g, members, updatedAt: now };
}

export function setMembers(g: DeviceGroup, keys: readonly string[], now: number): DeviceGroup {
  return { ...g, members: cleanMembers(keys).members, updatedAt: now };
}

// While a group is the active view its members follow the scope: removed slots leave, added ones join up to
// the member limit. The answered scope is the group's new member list.
export function followScope(s: GroupsState, scope: readonly string[], now: number): { state: GroupsState; scope: string[]; ignored: number } {
  const g = activeGroup(s);
  if (!g) return { state: s, scope: [...scope], ignored: 0 };
  const kept = removeMembers(g, g.members.filter((k) => !scope.includes(k)), now);
  const { group, overflow } = addMembers(kept, scope, now);
  if (group === g) return { state: s, scope: [...g.members], ignored: overflow };
  return { state: replaceGroup(s, group), scope: [...group.members], ignored: overflow };
}

export type Membership = 'joined' | 'left' | 'full' | 'gone';

export function toggleMembership(s: GroupsState, id: string, key: string, now: number): { state: GroupsState; result: Membership; group?: DeviceGroup } {
  const g = s.groups.find((x) => x.id === id);
  if (!g) return { state: s, result: 'gone' };
  if (g.members.includes(key)) {
    const group = removeMembers(g, [key], now);
    return { state: replaceGroup(s, group), result: 'left', group };
  }
  const { group, added } = addMembers(g, [key], now);
  if (!added) return { state: s, result: 'full', group: g };
  return { state: replaceGroup(s, group), result: 'joined', group };
}

// --- box id moves and pruning ---------------------------------------------------------------------------

export const slotKeyHost = (key: string): string => key.slice(0, key.lastIndexOf('#'));
const slotKeySlot = (key: string): string => key.slice(key.lastIndexOf('#') + 1);

// A box completed by a scan can change its id: its slots follow it (the old key becomes the new one).
export function moveKeys(keys: readonly string[], moves: Readonly<Record<string, string>>): string[] {
  if (!Object.keys(moves).length) return [...keys];
  const out = new Set<string>();
  for (const k of keys) {
    const to = moves[slotKeyHost(k)];
    out.add(to ? `${to}#${slotKeySlot(k)}` : k);
  }
  return [...out];
}

export function moveStateKeys(s: GroupsState, moves: Readonly<Record<string, string>>): GroupsState {
  if (!Object.keys(moves).length) return s;
  return {
    ...s,
    groups: s.groups.map((g) => ({ ...g, members: moveKeys(g.members, moves).slice(0, MAX_MEMBERS) })),
    scopeBackup: { all: moveKeys(s.scopeBackup.all, moves), ip: moveKeys(s.scopeBackup.ip, moves) },
  };
}

export interface ListedBox {
  host: { id: string };
  devices: { indexNum?: number }[];
  error: string | null;
}

// A slot stays while its box is configured and either failed to list, is not listed yet, or lists that slot.
export function slotKeeper(hostGroups: readonly ListedBox[], configuredIds: readonly string[]): (key: string) => boolean {
  const configured = new Set(configuredIds);
  const listed = new Map<string, Set<string> | null>();
  for (const g of hostGroups) listed.set(g.host.id, g.error ? null : new Set(g.devices.map((d) => String(d.indexNum))));
  return (key) => {
    const host = slotKeyHost(key);
    if (!configured.has(host)) return false;
    const slots = listed.get(host);
    return !slots || slots.has(slotKeySlot(key));
  };
}

export interface WallSelection {
  state: GroupsState;
  scope: string[];
  pick: string[];
}

// On every change of the listed boxes: box id moves first, then pruning of the groups, the backups, the scope
// and the pick. `removed` counts the slots that left the groups.
export function pruneSelection(
  sel: WallSelection,
  hostGroups: readonly ListedBox[],
  configuredIds: readonly string[],
  moves: Readonly<Record<string, string>> = {},
): WallSelection & { removed: number } {
  const keep = slotKeeper(hostGroups, configuredIds);
  const moved = moveStateKeys(sel.state, moves);
  let removed = 0;
  const groups = moved.groups.map((g) => {
    const members = g.members.filter(keep);
    removed += g.members.length - members.length;
    return members.length === g.members.length ? g : { ...g, members };
  });
  const base: GroupsState = {
    ...moved,
    groups,
    scopeBackup: { all: moved.scopeBackup.all.filter(keep), ip: moved.scopeBackup.ip.filter(keep) },
  };
  const tab = validTab(base);
  const state = { ...base, activeTab: tab };
  let scope: string[];
  if (tab !== moved.activeTab) scope = [...state.scopeBackup.all];
  else {
    scope = moveKeys(sel.scope, moves).filter(keep);
    const g = activeGroup(state);
    if (g) scope = scope.filter((k) => g.members.includes(k));
  }
  const inScope = new Set(scope);
  const pick = moveKeys(sel.pick, moves).filter((k) => keep(k) && inScope.has(k));
  return { state, scope, pick, removed };
}
