// The navigation rules: sign-in gate, menu registration after sign-in, tabs, titles.
import type { RouteLocationNormalized, Router } from 'vue-router';
import { LOGIN_PATH, SYSTEM_NAME } from '../config';
import { useMenuStore } from '../store/modules/menu';
import { useSettingStore } from '../store/modules/setting';
import { useUserStore } from '../store/modules/user';
import { useWorktabStore, type WorkTab } from '../store/modules/worktab';
import { menuPages, titleText, type RouteMeta } from '../store/modules/menuItem';
import { buildMenu, registerMenu } from './menu';

const metaOf = (r: RouteLocationNormalized) => r.meta as unknown as RouteMeta;

export const isStaticRoute = (r: RouteLocationNormalized): boolean =>
  r.name !== 'Exception404' && r.matched.length > 0 && r.matched.every((m) => (m.meta as unknown as RouteMeta).isStatic);

export function documentTitle(r: RouteLocationNormalized): string {
  const title = metaOf(r)?.title;
  return title ? `${titleText(title)} - ${SYSTEM_NAME}` : SYSTEM_NAME;
}

export function tabOf(r: Pick<RouteLocationNormalized, 'meta' | 'path' | 'params' | 'query'> & { name?: unknown }): WorkTab {
  const meta = r.meta as unknown as RouteMeta;
  return {
    title: meta.title,
    icon: meta.icon,
    path: r.path,
    name: String(r.name ?? ''),
    keepAlive: !!meta.keepAlive,
    params: { ...r.params },
    query: { ...r.query },
    fixedTab: !!meta.fixedTab,
  };
}

function registerForMember(router: Router) {
  const user = useUserStore();
  const menu = useMenuStore();
  const worktab = useWorktabStore();
  if (!user.info.userName) user.setUserInfo({ ...user.info, userName: '云盒子用户' });
  user.checkAndClearWorktabs();
  const list = buildMenu(user.info.roles ?? []);
  menu.addRemoveRouteFns(registerMenu(router, list));
  menu.setMenuList(list);
  worktab.validateWorktabs((tab) => router.resolve(tab.path).name !== 'Exception404');
  // The fixed pages always stand first in the bar.
  for (const { path } of menuPages(list).filter((p) => p.item.meta.fixedTab)) worktab.openTab(tabOf(router.resolve(path)), false);
}

export function installGuards(router: Router): void {
  router.beforeEach(async (to) => {
    const user = useUserStore();
    const menu = useMenuStore();
    await user.sessionReady;
    if (!user.isLogin) {
      if (to.path === LOGIN_PATH || isStaticRoute(to)) return true;
      return { name: 'Login', query: { redirect: to.fullPath } };
    }
    if (!menu.isRegistered()) {
      try {
        registerForMember(router);
      } catch (e) {
        console.error(e);
        return { name: 'Exception500' };
      }
      const resolved = router.resolve(to.fullPath);
      if (resolved.name === 'Exception404') return { path: menu.getHomePath(), replace: true };
      return { path: to.path, query: to.query, hash: to.hash, replace: true };
    }
    return true;
  });

  router.afterEach((to, _from, failure) => {
    if (failure) return;
    const setting = useSettingStore();
    const menu = useMenuStore();
    const meta = metaOf(to);
    if (to.name !== 'Exception404' && meta && !meta.isHideTab && useUserStore().isLogin) {
      if (setting.showWorkTab || to.path === menu.getHomePath()) useWorktabStore().openTab(tabOf(to));
    }
    // A page may title itself once mounted (a control window names its instance), usually within these 150 ms:
    // the route's title then stands back.
    const titleAtNavigation = document.title;
    setTimeout(() => {
      if (document.title === titleAtNavigation) document.title = documentTitle(router.currentRoute.value);
    }, 150);
    document.querySelector('.layout-content')?.scrollTo?.(0, 0);
  });
}
