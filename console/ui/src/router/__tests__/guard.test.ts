import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent } from 'vue';
import { createRouter, createMemoryHistory, type RouteRecordRaw, type Router } from 'vue-router';
import { i18n } from '../../locales';
import { useMenuStore } from '../../store/modules/menu';
import { useUserStore } from '../../store/modules/user';
import { useWorktabStore } from '../../store/modules/worktab';
import { persistedPinia } from '../../test/fakeShell';
import { handleNavigationError, isChunkLoadError } from '../chunkReload';
import { buildMenu } from '../menu';
import { documentTitle, installGuards } from '../guard';
import { STATIC_ROUTES } from '../routes';

let router: Router;

// The guard is under test, not the pages: every page is a stub. A navigation waits for its pages' components, and
// in a test the first import of a page transforms its whole module graph, which took over 30 s on a busy machine.
const Page = defineComponent({ render: () => null });
function stubbed(r: RouteRecordRaw): RouteRecordRaw {
  return { ...r, ...(r.component ? { component: Page } : {}), ...(r.children ? { children: r.children.map(stubbed) } : {}) } as RouteRecordRaw;
}

async function start(signedIn: boolean) {
  localStorage.clear();
  if (signedIn) localStorage.setItem('vornale-auth-token', 'tok');
  await persistedPinia();
  useUserStore().restoreSession();
  router = createRouter({ history: createMemoryHistory(), routes: STATIC_ROUTES.map(stubbed) });
  // The member's pages arrive through addRoute once signed in (the record is its last argument).
  const addRoute = router.addRoute.bind(router) as (...args: unknown[]) => () => void;
  router.addRoute = ((...args: unknown[]) => addRoute(...args.slice(0, -1), stubbed(args.at(-1) as RouteRecordRaw))) as Router['addRoute'];
  installGuards(router);
}

beforeEach(() => {
  i18n.global.locale.value = 'zh';
});
afterEach(() => {
  vi.useRealTimers();
});

// The guard sets the page title 150 ms after a navigation: let the last one run before the page goes away.
afterAll(() => new Promise((resolve) => setTimeout(resolve, 300)));

describe('navigation', () => {
  it('signed out: a page leads to sign-in with the page as redirect, titled for sign-in', async () => {
    await start(false);
    await router.push('/cloud/tasks');
    expect(router.currentRoute.value.name).toBe('Login');
    expect(router.currentRoute.value.query.redirect).toBe('/cloud/tasks');
    expect(documentTitle(router.currentRoute.value)).toBe('登录 - Vornale');
    await router.push('/auth/register');
    expect(router.currentRoute.value.name).toBe('Register');
    await router.push('/nowhere');
    expect(router.currentRoute.value.name).toBe('Login');
  });

  it('signed in: "/" lands on the devices page with the two fixed tabs first', async () => {
    await start(true);
    await router.push('/');
    expect(router.currentRoute.value.path).toBe('/cloud/devices');
    const w = useWorktabStore();
    expect(w.opened.map((t) => t.title)).toEqual(['menus.cloud.dashboard', 'menus.cloud.devices']);
    expect(w.current.path).toBe('/cloud/devices');
    expect(useUserStore().info.userName).toBe('云盒子用户');
    expect(documentTitle(router.currentRoute.value)).toBe('云机管理 - Vornale');
    i18n.global.locale.value = 'en';
    expect(documentTitle(router.currentRoute.value)).toBe('Devices - Vornale');
  });

  it('signed in: an unknown first target goes home; later an unknown path shows 404 without a tab', async () => {
    await start(true);
    await router.push('/nowhere');
    expect(router.currentRoute.value.path).toBe('/cloud/devices');
    await router.push('/cloud/tasks');
    await router.push('/still/nowhere');
    expect(router.currentRoute.value.name).toBe('Exception404');
    expect(useWorktabStore().opened.map((t) => t.name)).toEqual(['CloudDashboard', 'CloudDevices', 'CloudTasks']);
  });

  it('drops tabs of pages that no longer exist and of another member', async () => {
    localStorage.clear();
    await start(true);
    const w = useWorktabStore();
    w.openTab({ name: 'Gone', path: '/gone/page', title: 'x' });
    w.openTab({ name: 'CloudTasks', path: '/cloud/tasks', title: 'menus.cloud.tasks' });
    await router.push('/cloud/settings');
    expect(w.opened.map((t) => t.name)).toEqual(['CloudDashboard', 'CloudDevices', 'CloudTasks', 'CloudSettings']);
  });

  it('titles the window from the route 150 ms after a navigation, unless the page titled itself', async () => {
    vi.useFakeTimers();
    await start(true);
    document.title = 'before';
    await router.push('/cloud/tasks');
    vi.advanceTimersByTime(150);
    expect(document.title).toBe('任务中心 - Vornale');
    await router.push('/cloud/settings');
    document.title = '云机投屏 · box-1';
    vi.advanceTimersByTime(150);
    expect(document.title).toBe('云机投屏 · box-1');
  });

  it('sign-out removes the registered pages after 500 ms', async () => {
    vi.useFakeTimers();
    await start(true);
    await router.push('/cloud/tasks');
    useUserStore().clearSession();
    vi.advanceTimersByTime(500);
    expect(useMenuStore().menuList).toEqual([]);
    expect(router.hasRoute('CloudTasks')).toBe(false);
  });
});

describe('menu', () => {
  it('filters by role and drops empty groups', () => {
    expect(buildMenu([]).map((g) => g.name)).toEqual(['Cloud', 'Plan']);
    expect(buildMenu(['R_SUPER']).map((g) => g.children!.length)).toEqual([10, 1]);
    expect(buildMenu(['R_OTHER']).map((g) => g.name)).toEqual(['Plan']);
  });
});

describe('failed page chunks', () => {
  it.each([
    ['Failed to fetch dynamically imported module: x.js', true],
    ['Unable to preload CSS for x.css', true],
    ['Loading chunk 3 failed', true],
    ['something else', false],
  ])('%s', (message, chunk) => {
    expect(isChunkLoadError(new Error(message))).toBe(chunk);
  });

  it('reloads once within 30 s, then only reports', () => {
    vi.useFakeTimers();
    sessionStorage.clear();
    const reload = vi.fn();
    const e = Object.assign(new Error('x'), { name: 'ChunkLoadError' });
    expect(handleNavigationError(e, 100000, reload)).toBe('reload');
    vi.advanceTimersByTime(600);
    expect(reload).toHaveBeenCalledTimes(1);
    expect(handleNavigationError(e, 120000, reload)).toBe('failed');
    expect(handleNavigationError(e, 131000, reload)).toBe('reload');
    expect(handleNavigationError(new Error('other'), 131000, reload)).toBe('message');
  });
});
