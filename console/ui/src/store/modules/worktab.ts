// The tab bar: fixed tabs first, then tabs in the order they were opened.
import { defineStore } from 'pinia';
import { ref } from 'vue';

export interface WorkTab {
  title: string;
  icon?: string;
  path: string;
  name: string;
  keepAlive?: boolean;
  params?: Record<string, unknown>;
  query?: Record<string, unknown>;
  fixedTab?: boolean;
  customTitle?: string;
}

export const useWorktabStore = defineStore(
  'worktab',
  () => {
    const current = ref<Partial<WorkTab>>({});
    const opened = ref<WorkTab[]>([]);
    const keepAliveExclude = ref<string[]>([]);

    const find = (tab: Pick<WorkTab, 'name' | 'path'>) => {
      const byName = tab.name ? opened.value.findIndex((t) => t.name === tab.name) : -1;
      return byName >= 0 ? byName : opened.value.findIndex((t) => t.path === tab.path);
    };
    const lastFixed = () => opened.value.reduce((last, t, i) => (t.fixedTab ? i : last), -1);
    const include = (name: string) => {
      keepAliveExclude.value = keepAliveExclude.value.filter((n) => n !== name);
    };
    const exclude = (name: string) => {
      if (name && !keepAliveExclude.value.includes(name)) keepAliveExclude.value.push(name);
    };

    // Adds or updates a tab; `activate` false only keeps it in the bar (the menu's fixed tabs at sign-in).
    function openTab(tab: WorkTab, activate = true) {
      const i = find(tab);
      if (i >= 0) {
        const old = opened.value[i];
        opened.value[i] = { ...old, ...tab, customTitle: old.customTitle };
        if (activate) current.value = opened.value[i];
      } else {
        if (tab.fixedTab) opened.value.splice(lastFixed() + 1, 0, tab);
        else opened.value.push(tab);
        if (activate) current.value = tab;
      }
      include(tab.name);
    }

    // Returns the path to go to when the closed tab was current.
    function removeTab(path: string, homePath: string): string | null {
      const i = opened.value.findIndex((t) => t.path === path);
      if (i < 0 || opened.value[i].fixedTab) return null;
      const [closed] = opened.value.splice(i, 1);
      exclude(closed.name);
      if (current.value.path !== path) return null;
      const next = opened.value[i] ?? opened.value[opened.value.length - 1];
      if (next) {
        current.value = next;
        return next.path;
      }
      current.value = {};
      return path === homePath ? null : homePath;
    }

    function keepOnly(keep: (t: WorkTab, i: number) => boolean, path: string) {
      opened.value.filter((t, i) => !t.fixedTab && !keep(t, i)).forEach((t) => exclude(t.name));
      opened.value = opened.value.filter((t, i) => t.fixedTab || keep(t, i));
      const target = opened.value.find((t) => t.path === path);
      if (target) current.value = target;
    }
    const indexOf = (path: string) => opened.value.findIndex((t) => t.path === path);
    const removeLeft = (path: string) => {
      const at = indexOf(path);
      keepOnly((_, i) => i >= at, path);
    };
    const removeRight = (path: string) => {
      const at = indexOf(path);
      keepOnly((_, i) => i <= at, path);
    };
    const removeOthers = (path: string) => keepOnly((t) => t.path === path, path);

    // Returns the path to go to.
    function removeAll(homePath: string): string {
      const hadFixed = opened.value.some((t) => t.fixedTab);
      opened.value.filter((t) => !t.fixedTab && (hadFixed || t.path !== homePath)).forEach((t) => exclude(t.name));
      opened.value = opened.value.filter((t) => t.fixedTab || (!hadFixed && t.path === homePath));
      const next = opened.value.find((t) => t.path === homePath) ?? opened.value[0];
      current.value = next ?? {};
      return next ? next.path : homePath;
    }

    function toggleFixedTab(path: string) {
      const i = indexOf(path);
      if (i < 0) return;
      const [tab] = opened.value.splice(i, 1);
      const fixed = { ...tab, fixedTab: !tab.fixedTab };
      const firstFree = opened.value.findIndex((t) => !t.fixedTab);
      opened.value.splice(firstFree < 0 ? opened.value.length : firstFree, 0, fixed);
      if (current.value.path === path) current.value = fixed;
    }

    // Drops tabs whose route is gone.
    function validateWorktabs(exists: (t: WorkTab) => boolean) {
      opened.value = opened.value.filter(exists);
      if (current.value.path && !opened.value.some((t) => t.path === current.value.path)) current.value = {};
    }

    function clearAll() {
      opened.value = [];
      current.value = {};
      keepAliveExclude.value = [];
    }

    function updateTabTitle(path: string, title: string) {
      const t = opened.value.find((x) => x.path === path);
      if (t) t.customTitle = title;
    }
    function resetTabTitle(path: string) {
      const t = opened.value.find((x) => x.path === path);
      if (t) t.customTitle = undefined;
    }
    const getTabTitle = (path: string) => opened.value.find((x) => x.path === path)?.customTitle;

    return {
      current,
      opened,
      keepAliveExclude,
      openTab,
      removeTab,
      removeLeft,
      removeRight,
      removeOthers,
      removeAll,
      toggleFixedTab,
      validateWorktabs,
      clearAll,
      updateTabTitle,
      resetTabTitle,
      getTabTitle,
    };
  },
  { persist: { pick: ['current', 'opened', 'keepAliveExclude'] } },
);
