// The groups' place in the page's local storage. A value that cannot be trusted is set aside (never lost) and
// the page starts from the default state; a full storage makes saving report failure, never throw.
import {
  cleanMembers,
  cutChars,
  defaultGroupsState,
  GROUP_COLORS,
  MAX_GROUPS,
  MAX_NAME,
  MAX_NOTE,
  newGroupId,
  validTab,
  type DeviceGroup,
  type GroupColor,
  type GroupsState,
} from './groupRules';

export const GROUPS_KEY = 'cloud-device-groups';
export const GROUPS_CORRUPT_KEY = 'cloud-device-groups.corrupt';

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const time = (v: unknown, now: number): number => (typeof v === 'number' && Number.isFinite(v) ? v : now);

function cleanGroup(raw: unknown, position: number, now: number): DeviceGroup | null {
  if (!isObject(raw) || typeof raw.name !== 'string') return null;
  const name = cutChars(raw.name.trim(), MAX_NAME);
  if (!name) return null;
  const color = GROUP_COLORS.includes(raw.color as GroupColor) ? (raw.color as GroupColor) : GROUP_COLORS[position % GROUP_COLORS.length];
  const group: DeviceGroup = {
    id: typeof raw.id === 'string' && raw.id ? raw.id : newGroupId(now),
    name,
    members: cleanMembers(Array.isArray(raw.members) ? raw.members : []).members,
    color,
    createdAt: time(raw.createdAt, now),
    updatedAt: time(raw.updatedAt, now),
  };
  const note = typeof raw.note === 'string' ? cutChars(raw.note, MAX_NOTE) : '';
  if (note) group.note = note;
  return group;
}

const keyList = (v: unknown): string[] => (Array.isArray(v) ? cleanMembers(v, Infinity).members : []);

// The stored text read as a state, or null when it is to be set aside.
export function parseGroupsState(text: string, now: number): GroupsState | null {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(raw) || raw.v !== 1 || !Array.isArray(raw.groups)) return null;
  const groups: DeviceGroup[] = [];
  const ids = new Set<string>();
  raw.groups.forEach((g, i) => {
    const clean = cleanGroup(g, i, now);
    if (!clean || ids.has(clean.id) || groups.length >= MAX_GROUPS) return;
    ids.add(clean.id);
    groups.push(clean);
  });
  const backup = isObject(raw.scopeBackup) ? raw.scopeBackup : {};
  const state: GroupsState = {
    v: 1,
    activeTab: typeof raw.activeTab === 'string' ? raw.activeTab : 'all',
    groups,
    scopeBackup: { all: keyList(backup.all), ip: keyList(backup.ip) },
  };
  return { ...state, activeTab: validTab(state) };
}

export function loadGroupsState(now = Date.now()): { state: GroupsState; setAside: boolean } {
  const s = storage();
  let text: string | null = null;
  try {
    text = s?.getItem(GROUPS_KEY) ?? null;
  } catch {
    return { state: defaultGroupsState(), setAside: false };
  }
  if (text === null) return { state: defaultGroupsState(), setAside: false };
  const state = parseGroupsState(text, now);
  if (state) return { state, setAside: false };
  try {
    s?.setItem(GROUPS_CORRUPT_KEY, text);
    s?.setItem(GROUPS_KEY, JSON.stringify(defaultGroupsState()));
  } catch {
    // the default state still holds for this page
  }
  return { state: defaultGroupsState(), setAside: true };
}

export function saveGroupsState(state: GroupsState): boolean {
  try {
    const s = storage();
    if (!s) return false;
    s.setItem(GROUPS_KEY, JSON.stringify(state));
    return true;
  } catch {
    return false;
  }
}
