import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  addMembers,
  checkName,
  createGroup,
  cycleColor,
  defaultGroupsState,
  deleteGroup,
  duplicateGroup,
  followScope,
  moveGroup,
  pruneSelection,
  renameGroup,
  selectView,
  toggleMembership,
  type DeviceGroup,
  type GroupsState,
} from '../modules/groupRules';
import { GROUPS_CORRUPT_KEY, GROUPS_KEY, loadGroupsState, parseGroupsState, saveGroupsState } from '../modules/groupStorage';

const NOW = 1_700_000_000_000;
const group = (id: string, name: string, members: string[] = []): DeviceGroup => ({
  id,
  name,
  members,
  color: 'blue',
  createdAt: NOW,
  updatedAt: NOW,
});
const stateOf = (groups: DeviceGroup[], activeTab = 'all'): GroupsState => ({ ...defaultGroupsState(), groups, activeTab });
const keys = (host: string, from: number, n: number) => Array.from({ length: n }, (_, i) => `${host}#${from + i}`);

function mustCreate(s: GroupsState, name: string, scope: string[] = []) {
  const r = createGroup(s, { name }, scope, NOW);
  if (!r.ok) throw new Error(r.reason);
  return r;
}

describe('group names', () => {
  const existing = [group('a', '生产组'), group('b', 'Team A')];
  it.each([
    ['', 'empty'],
    ['   ', 'empty'],
    ['a/b', 'charset'],
    ['a\\b', 'charset'],
    ['a\tb', 'charset'],
    ['一二三四五六七八九十一二三四五六七八九十一', 'tooLong'],
    ['全部设备', 'reserved'],
    ['全部设备 组', 'reserved'],
    ['按 IP 分组', 'reserved'],
    ['按ip', 'reserved'],
    ['全部', 'reserved'],
    ['生产 组', 'duplicate'],
    ['生产', 'duplicate'],
    ['team a', 'duplicate'],
    ['生产组2', null],
    ['一二三四五六七八九十一二三四五六七八九十', null],
  ])('%j → %s', (name, reason) => {
    expect(checkName(name, existing)).toBe(reason);
  });

  it('a rename does not collide with its own group', () => {
    expect(checkName('生产分组', existing, 'a')).toBeNull();
  });
});

describe('creating, renaming, colours and order', () => {
  it('creates with the next colour, saves the left scope and starts empty', () => {
    const r = mustCreate(defaultGroupsState(), '  生产   组 ', ['h#1', 'h#2']);
    expect(r.group).toMatchObject({ name: '生产 组', color: 'blue', members: [] });
    expect(r.group.id).toMatch(/^g-[0-9a-z]+-[0-9a-z]{6}$/);
    expect(r.state.activeTab).toBe(`g:${r.group.id}`);
    expect(r.state.scopeBackup.all).toEqual(['h#1', 'h#2']);
    expect(r.scope).toEqual([]);
    const second = mustCreate(r.state, '待检修', ['h#3']);
    expect(second.group.color).toBe('green');
    // leaving the first group saved its scope as its members
    expect(second.state.groups[0].members).toEqual(['h#3']);
  });

  it('refuses the 51st group', () => {
    const s = stateOf(Array.from({ length: 50 }, (_, i) => group(`g${i}`, `组${i}x`)));
    expect(createGroup(s, { name: 'new' }, [], NOW)).toEqual({ ok: false, reason: 'limit' });
    expect(duplicateGroup(s, 'g0', NOW)).toEqual({ ok: false, reason: 'limit' });
  });

  it('renames with colour and note; an unchanged name changes nothing', () => {
    const s = stateOf([group('a', '生产组'), group('b', '测试')]);
    expect(renameGroup(s, 'b', { name: '生产' }, NOW)).toEqual({ ok: false, reason: 'duplicate' });
    expect(renameGroup(s, 'x', { name: 'y' }, NOW)).toEqual({ ok: false, reason: 'empty' });
    const same = renameGroup(s, 'a', { name: '生产组' }, NOW + 1);
    expect(same.ok && same.state).toBe(s);
    const r = renameGroup(s, 'a', { name: '线上', color: 'pink', note: '跑脚本' }, NOW + 1);
    expect(r.ok && r.state.groups[0]).toMatchObject({ name: '线上', color: 'pink', note: '跑脚本', updatedAt: NOW + 1 });
  });

  it('cycles colours and moves within the ends', () => {
    let s = stateOf([{ ...group('a', 'A'), color: 'pink' }, group('b', 'B'), group('c', 'C')]);
    expect(cycleColor(s, 'a', NOW).groups[0].color).toBe('blue');
    expect(moveGroup(s, 'a', -1)).toBe(s);
    expect(moveGroup(s, 'c', 1)).toBe(s);
    s = moveGroup(s, 'a', 1);
    expect(s.groups.map((g) => g.id)).toEqual(['b', 'a', 'c']);
  });
});

describe('duplicating', () => {
  it('names copies 副本, 副本2, 副本3 and inserts them after the source', () => {
    let s = stateOf([{ ...group('a', '生产组', ['h#1']), note: 'n', color: 'teal' }, group('z', 'Z')]);
    const names: string[] = [];
    for (let i = 0; i < 3; i += 1) {
      const r = duplicateGroup(s, 'a', NOW);
      if (!r.ok) throw new Error(r.reason);
      expect(r.group).toMatchObject({ members: ['h#1'], note: 'n', color: 'teal' });
      names.push(r.group.name);
      s = r.state;
    }
    expect(names).toEqual(['生产组 副本', '生产组 副本2', '生产组 副本3']);
    expect(s.groups[1].name).toBe('生产组 副本3');
    expect(s.groups.at(-1)!.name).toBe('Z');
  });

  it.each([19, 20])('a %i-character name shortens its base before the counter', (len) => {
    const name = 'x'.repeat(len);
    let s = stateOf([group('a', name)]);
    const got: string[] = [];
    for (let i = 0; i < 3; i += 1) {
      const r = duplicateGroup(s, 'a', NOW);
      if (!r.ok) throw new Error(r.reason);
      got.push(r.group.name);
      s = r.state;
    }
    // the cut copy name equals the source, so the counter starts at once, on a shortened base
    expect(got).toEqual(['2', '3', '4'].map((n) => 'x'.repeat(19) + n));
  });
});

describe('views, deleting and members', () => {
  it('switching views saves and restores each scope', () => {
    const created = mustCreate(defaultGroupsState(), 'G', ['h#1']);
    const back = selectView(created.state, ['h#5', 'h#6'], 'all', NOW);
    expect(back.scope).toEqual(['h#1']);
    const again = selectView(back.state, ['h#1', 'h#2'], `g:${created.group.id}`, NOW);
    expect(again.scope).toEqual(['h#5', 'h#6']);
    expect(again.state.scopeBackup.all).toEqual(['h#1', 'h#2']);
    expect(selectView(again.state, [], 'g:gone', NOW).state.activeTab).toBe('all');
  });

  it('deleting the active group returns to the default view and its scope', () => {
    const s = { ...stateOf([group('a', 'A', ['h#1'])], 'g:a'), scopeBackup: { all: ['h#9'], ip: [] } };
    expect(deleteGroup(s, 'a')).toMatchObject({ state: { activeTab: 'all', groups: [] }, scope: ['h#9'] });
    expect(deleteGroup(stateOf([group('a', 'A'), group('b', 'B')], 'g:b'), 'a').scope).toBeNull();
  });

  it('adding 30 slots to 190 adds 10 and ignores 20', () => {
    const r = addMembers(group('a', 'A', keys('h', 1, 190)), keys('k', 1, 30), NOW);
    expect([r.added, r.overflow, r.group.members.length]).toEqual([10, 20, 200]);
  });

  it('members follow the scope of the active group', () => {
    const s = stateOf([group('a', 'A', keys('h', 1, 199))], 'g:a');
    const r = followScope(s, [...keys('h', 2, 198), 'k#1', 'k#2', 'k#3'], NOW);
    expect(r.state.groups[0].members).not.toContain('h#1');
    expect(r.ignored).toBe(1);
    expect(r.scope).toHaveLength(200);
    expect(followScope(stateOf([]), ['x#1'], NOW).scope).toEqual(['x#1']);
  });

  it('toggles membership from the card menu', () => {
    const s = stateOf([group('a', 'A', ['h#1']), group('f', 'F', keys('h', 1, 200))]);
    expect(toggleMembership(s, 'a', 'h#2', NOW).result).toBe('joined');
    expect(toggleMembership(s, 'a', 'h#1', NOW).result).toBe('left');
    expect(toggleMembership(s, 'f', 'k#1', NOW).result).toBe('full');
    expect(toggleMembership(s, 'x', 'k#1', NOW).result).toBe('gone');
  });
});

describe('pruning', () => {
  const listed = (id: string, slots: number[], error: string | null = null) => ({
    host: { id },
    devices: slots.map((indexNum) => ({ indexNum })),
    error,
  });

  it('drops removed boxes and vanished slots, keeps unreachable and unlisted boxes', () => {
    const s = { ...stateOf([group('a', 'A', ['up#1', 'up#4', 'down#2', 'gone#1', 'new#3'])], 'g:a'), scopeBackup: { all: ['gone#2', 'up#1'], ip: [] } };
    const r = pruneSelection(
      { state: s, scope: ['up#1', 'up#4', 'down#2', 'gone#1'], pick: ['up#4', 'down#2'] },
      [listed('up', [1, 2]), listed('down', [], 'timeout')],
      ['up', 'down', 'new'],
    );
    expect(r.state.groups[0].members).toEqual(['up#1', 'down#2', 'new#3']);
    expect(r.removed).toBe(2);
    expect(r.scope).toEqual(['up#1', 'down#2']);
    expect(r.pick).toEqual(['down#2']);
    expect(r.state.scopeBackup.all).toEqual(['up#1']);
  });

  it('applies box id moves to members, scope, pick and backups before pruning', () => {
    const s = { ...stateOf([group('a', 'A', ['old#1', 'old#2'])], 'g:a'), scopeBackup: { all: ['old#1'], ip: ['old#2'] } };
    const r = pruneSelection({ state: s, scope: ['old#1'], pick: ['old#1'] }, [listed('new', [1, 2])], ['new'], { old: 'new' });
    expect(r).toMatchObject({
      removed: 0,
      scope: ['new#1'],
      pick: ['new#1'],
      state: { groups: [{ members: ['new#1', 'new#2'] }], scopeBackup: { all: ['new#1'], ip: ['new#2'] } },
    });
  });

  it('a vanished active group falls back to the default view and its scope', () => {
    const s = { ...stateOf([], 'g:a'), scopeBackup: { all: ['h#1'], ip: [] } };
    const r = pruneSelection({ state: s, scope: ['h#9'], pick: ['h#9'] }, [listed('h', [1, 9])], ['h']);
    expect(r).toMatchObject({ scope: ['h#1'], pick: [], state: { activeTab: 'all' } });
  });
});

describe('storage', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ['another version', JSON.stringify({ v: 2, groups: [] })],
    ['groups not a list', JSON.stringify({ v: 1, groups: {} })],
    ['not JSON', '{oops'],
  ])('%s is set aside and the page starts empty', (_, text) => {
    localStorage.setItem(GROUPS_KEY, text);
    const r = loadGroupsState(NOW);
    expect(r.setAside).toBe(true);
    expect(r.state).toEqual(defaultGroupsState());
    expect(localStorage.getItem(GROUPS_CORRUPT_KEY)).toBe(text);
  });

  it('nothing stored gives the default state', () => {
    expect(loadGroupsState(NOW)).toEqual({ state: defaultGroupsState(), setAside: false });
  });

  it('cleans each group when read', () => {
    const groups = [
      { id: 'a', name: '  ' + 'n'.repeat(25), color: 'red', members: ['h#1', 'h#1', 'bad', 'h#0', ...keys('k', 1, 250)], note: 'x'.repeat(80) },
      { id: 'a', name: 'dup id' },
      { name: '' },
      { name: 'no id', color: 'teal' },
      ...Array.from({ length: 60 }, (_, i) => ({ id: `m${i}`, name: `m${i}` })),
    ];
    const s = parseGroupsState(JSON.stringify({ v: 1, activeTab: 'g:zzz', groups, scopeBackup: { all: ['h#1', 'x'], other: [] } }), NOW)!;
    expect(s.activeTab).toBe('all');
    expect(s.groups).toHaveLength(50);
    expect(s.groups[0]).toMatchObject({ id: 'a', name: 'n'.repeat(20), color: 'blue', createdAt: NOW });
    expect(s.groups[0].members).toHaveLength(200);
    expect(s.groups[0].members[0]).toBe('h#1');
    expect(s.groups[0].note).toHaveLength(60);
    expect(s.groups[1]).toMatchObject({ name: 'no id', color: 'teal' });
    expect(s.groups[1].id).toMatch(/^g-/);
    expect(s.scopeBackup).toEqual({ all: ['h#1'], ip: [] });
  });

  it('saves and reports a full storage', () => {
    const s = stateOf([group('a', 'A')], 'g:a');
    expect(saveGroupsState(s)).toBe(true);
    expect(loadGroupsState(NOW).state).toEqual(s);
    const full = vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    try {
      expect(saveGroupsState(s)).toBe(false);
    } finally {
      full.mockRestore();
    }
  });
});
