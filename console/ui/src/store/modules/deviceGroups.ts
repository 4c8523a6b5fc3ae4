// The devices page's groups: the stored state, the rules applied to it, and the notices they give. The page owns
// its scope and pick; every call that changes the view answers the scope the page should show next.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef } from 'vue';
import { ElMessage } from 'element-plus';
import { t } from '../../locales';
import {
  activeGroup,
  createGroup,
  cycleColor,
  deleteGroup,
  duplicateGroup,
  followScope,
  MAX_GROUPS,
  MAX_NAME,
  moveGroup,
  pruneSelection,
  renameGroup,
  selectView,
  setMembers,
  toggleMembership,
  type GroupForm,
  type GroupIssue,
  type GroupsState,
  type ListedBox,
  type WallSelection,
} from './groupRules';
import { GROUPS_KEY, loadGroupsState, saveGroupsState } from './groupStorage';

export const RELOAD_AFTER_MS = 200;

export const issueText = (reason: GroupIssue): string =>
  reason === 'limit' ? t('group.limit.tip', { n: MAX_GROUPS }) : t(`group.issue.${reason}`, { n: MAX_NAME });

export const useDeviceGroupsStore = defineStore('deviceGroups', () => {
  const state = shallowRef<GroupsState>(loadGroupsState().state);
  const storageWarned = ref(false);
  const groups = computed(() => state.value.groups);
  const active = computed(() => activeGroup(state.value));

  function commit(next: GroupsState) {
    state.value = next;
    if (!saveGroupsState(next) && !storageWarned.value) {
      storageWarned.value = true;
      ElMessage.warning(t('group.storageFailed'));
    }
  }

  // Reads the stored state again (the page's first load, or after another window saved it).
  function reload(): { setAside: boolean } {
    const r = loadGroupsState();
    state.value = r.state;
    return { setAside: r.setAside };
  }

  function select(tab: string, scope: readonly string[]): string[] {
    const r = selectView(state.value, scope, tab, Date.now());
    commit(r.state);
    return r.scope;
  }

  function create(form: GroupForm, scope: readonly string[]): { scope: string[] } | { reason: GroupIssue } {
    const r = createGroup(state.value, form, scope, Date.now());
    if (!r.ok) return { reason: r.reason };
    commit(r.state);
    return { scope: r.scope };
  }

  function rename(id: string, form: GroupForm): GroupIssue | null {
    if (!state.value.groups.some((g) => g.id === id)) {
      ElMessage.warning(t('group.goneWhileEditing'));
      return null;
    }
    const r = renameGroup(state.value, id, form, Date.now());
    if (!r.ok) return r.reason;
    if (r.state !== state.value) commit(r.state);
    return null;
  }

  const recolor = (id: string) => commit(cycleColor(state.value, id, Date.now()));
  const move = (id: string, delta: 1 | -1) => commit(moveGroup(state.value, id, delta));

  function duplicate(id: string) {
    const r = duplicateGroup(state.value, id, Date.now());
    if (!r.ok) {
      if (r.reason === 'limit') ElMessage.warning(issueText('limit'));
      return;
    }
    commit(r.state);
  }

  // Answers the scope to show when the deleted group was the active view.
  function remove(id: string): string[] | null {
    const r = deleteGroup(state.value, id);
    commit(r.state);
    return r.scope;
  }

  // The scope of the active view changed: a group's members follow it.
  function scopeChanged(scope: readonly string[]): string[] {
    const r = followScope(state.value, scope, Date.now());
    if (r.state !== state.value) commit(r.state);
    if (r.ignored) ElMessage.warning(t('group.limit.members', { n: r.ignored }));
    return r.scope;
  }

  // The members dialog's save; answers the scope when that group is the active view.
  function saveMembers(id: string, keys: readonly string[]): string[] | null {
    const g = state.value.groups.find((x) => x.id === id);
    if (!g) {
      ElMessage.warning(t('group.goneWhileEditing'));
      return null;
    }
    const next = setMembers(g, keys, Date.now());
    commit({ ...state.value, groups: state.value.groups.map((x) => (x.id === id ? next : x)) });
    return active.value?.id === id ? [...next.members] : null;
  }

  function toggle(id: string, key: string, boxKnown: boolean): void {
    if (!boxKnown) {
      ElMessage.warning(t('group.noHost'));
      return;
    }
    const r = toggleMembership(state.value, id, key, Date.now());
    if (r.result === 'gone') ElMessage.warning(t('group.goneWhileEditing'));
    else if (r.result === 'full') ElMessage.warning(t('group.limit.members', { n: 1 }));
    else {
      commit(r.state);
      ElMessage.success(t(r.result === 'joined' ? 'group.joined' : 'group.left', { name: r.group!.name }));
    }
  }

  // On every change of the listed boxes, with the box store's id moves taken first.
  function prune(sel: Omit<WallSelection, 'state'>, hostGroups: readonly ListedBox[], configuredIds: readonly string[], moves: Record<string, string>) {
    const r = pruneSelection({ ...sel, state: state.value }, hostGroups, configuredIds, moves);
    if (r.state !== state.value && JSON.stringify(r.state) !== JSON.stringify(state.value)) commit(r.state);
    if (r.removed) ElMessage.warning(t('group.pruned', { n: r.removed }));
    return { scope: r.scope, pick: r.pick, removed: r.removed };
  }

  // Another window saved the groups: reload 200 ms after the last such event.
  function watchOtherWindows(onReload: () => void): () => void {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const onStorage = (e: StorageEvent) => {
      if (e.key !== GROUPS_KEY) return;
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        reload();
        onReload();
      }, RELOAD_AFTER_MS);
    };
    window.addEventListener('storage', onStorage);
    return () => {
      if (timer) clearTimeout(timer);
      window.removeEventListener('storage', onStorage);
    };
  }

  return {
    state,
    groups,
    active,
    reload,
    select,
    create,
    rename,
    recolor,
    move,
    duplicate,
    remove,
    scopeChanged,
    saveMembers,
    toggle,
    prune,
    watchOtherWindows,
  };
});
