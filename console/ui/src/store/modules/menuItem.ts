// A menu entry as the route table declares it and the menu store holds it: its meta, its full path and its title.
import type { RouteRecordRaw } from 'vue-router';
import { t, te } from '../../locales';

export interface RouteMeta {
  title: string;
  icon?: string;
  roles?: string[];
  fixedTab?: boolean;
  keepAlive?: boolean;
  isHideTab?: boolean;
  link?: string;
  isIframe?: boolean;
  // Reachable without sign-in.
  isStatic?: boolean;
}

export interface MenuItem {
  path: string;
  name: string;
  component?: RouteRecordRaw['component'];
  meta: RouteMeta;
  children?: MenuItem[];
}

export const childPath = (group: MenuItem, child: MenuItem): string =>
  child.path.startsWith('/') ? child.path : `${group.path}/${child.path}`;

// Every page path of the menu with its entry.
export function menuPages(menu: MenuItem[]): { path: string; item: MenuItem }[] {
  return menu.flatMap((g) => (g.children ?? []).map((c) => ({ path: childPath(g, c), item: c })));
}

// "menus.*" keys are translated when the table has them, else their last segment shows.
export function titleText(title: string): string {
  if (!title.startsWith('menus.')) return title;
  return te(title) ? t(title) : title.split('.').pop()!;
}
