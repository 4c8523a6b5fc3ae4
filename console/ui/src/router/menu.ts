// Builds the signed-in member's menu and registers its routes.
import type { Router, RouteRecordRaw } from 'vue-router';
import { childPath, type MenuItem } from '../store/modules/menuItem';
import { STATIC_MENU } from './routes';

const allowed = (item: MenuItem, roles: string[]) =>
  !roles.length || !item.meta.roles || item.meta.roles.some((r) => roles.includes(r));

// The static menu filtered by the member's roles (when it has any), empty groups dropped.
export function buildMenu(roles: string[] = []): MenuItem[] {
  const out: MenuItem[] = [];
  for (const group of STATIC_MENU) {
    if (!allowed(group, roles)) continue;
    const children = (group.children ?? []).filter((c) => allowed(c, roles));
    if (group.children && !children.length) continue;
    out.push({ ...group, children });
  }
  if (!out.length) throw new Error('获取菜单列表失败，请重新登录');
  return out;
}

export function registerMenu(router: Router, menu: MenuItem[]): (() => void)[] {
  return menu.map((group) =>
    router.addRoute({
      path: group.path,
      name: group.name,
      component: group.component,
      meta: { ...group.meta },
      redirect: group.children?.[0] ? childPath(group, group.children[0]) : undefined,
      children: (group.children ?? []).map((c) => ({ path: c.path, name: c.name, component: c.component, meta: { ...c.meta } })),
    } as RouteRecordRaw),
  );
}
