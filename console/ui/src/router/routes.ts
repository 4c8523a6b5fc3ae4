// The route table: static routes open to everyone, and the menu registered at sign-in.
import type { RouteRecordRaw } from 'vue-router';
import type { MenuItem, RouteMeta } from '../store/modules/menuItem';

const Layout = () => import('../views/index/index.vue');
const Empty = () => import('../views/cloud/empty/index.vue');

export const STATIC_ROUTES: RouteRecordRaw[] = [
  { path: '/', redirect: '/cloud/devices' },
  {
    path: '/auth/login',
    name: 'Login',
    component: () => import('../views/auth/login/index.vue'),
    meta: { title: 'menus.login.title', isHideTab: true, isStatic: true },
  },
  {
    path: '/auth/register',
    name: 'Register',
    component: () => import('../views/auth/register/index.vue'),
    meta: { title: 'menus.register.title', isHideTab: true, isStatic: true },
  },
  {
    path: '/auth/forget-password',
    name: 'ForgetPassword',
    component: () => import('../views/auth/forget-password/index.vue'),
    meta: { title: 'menus.forgetPassword.title', isHideTab: true, isStatic: true },
  },
  {
    path: '/403',
    name: 'Exception403',
    component: () => import('../views/exception/403.vue'),
    meta: { title: '403', isHideTab: true, isStatic: true },
  },
  {
    path: '/500',
    name: 'Exception500',
    component: () => import('../views/exception/500.vue'),
    meta: { title: '500', isHideTab: true, isStatic: true },
  },
  {
    path: '/cloud-control/stream',
    name: 'CloudControlStream',
    component: () => import('../views/cloud-control/stream/index.vue'),
    meta: { title: '云机投屏', isHideTab: true, isStatic: true },
  },
  {
    path: '/outside',
    name: 'Outside',
    component: Layout,
    meta: { title: 'menus.outside.title', isStatic: true },
    children: [
      {
        path: 'iframe/:path',
        name: 'Iframe',
        component: () => import('../views/outside/Iframe.vue'),
        meta: { title: 'iframe', isStatic: true },
      },
    ],
  },
  {
    path: '/:pathMatch(.*)*',
    name: 'Exception404',
    component: () => import('../views/exception/404.vue'),
    meta: { title: '404', isHideTab: true },
  },
];

const page = (path: string, name: string, title: string, icon: string, component = Empty, extra: Partial<RouteMeta> = {}): MenuItem => ({
  path,
  name,
  component,
  meta: { title, icon, keepAlive: false, ...extra },
});

// The menu in display order; every page is a child of its group.
export const STATIC_MENU: MenuItem[] = [
  {
    path: '/cloud',
    name: 'Cloud',
    component: Layout,
    meta: { title: 'menus.cloud.title', icon: 'ri:cloud-line', roles: ['R_SUPER'] },
    children: [
      page('dashboard', 'CloudDashboard', 'menus.cloud.dashboard', 'ri:dashboard-3-line', () => import('../views/cloud/dashboard/index.vue'), { fixedTab: true }),
      page('devices', 'CloudDevices', 'menus.cloud.devices', 'ri:smartphone-line', () => import('../views/cloud/devices/index.vue'), { fixedTab: true }),
      page('tasks', 'CloudTasks', 'menus.cloud.tasks', 'ri:list-check-2', () => import('../views/cloud/tasks/index.vue')),
      page('backup', 'CloudBackup', 'menus.cloud.backup', 'ri:archive-stack-line', () => import('../views/cloud/backup/index.vue')),
      page('renew', 'CloudRenew', 'menus.cloud.renew', 'ri:coupon-3-line', () => import('../views/cloud/renew/index.vue')),
      page('drive', 'CloudDrive', 'menus.cloud.drive', 'ri:hard-drive-3-line', () => import('../views/cloud/drive/index.vue')),
      page('profiles', 'CloudProfiles', 'menus.cloud.profiles', 'ri:database-2-line', () => import('../views/cloud/profiles/index.vue')),
      page('vpc', 'CloudVpc', 'menus.cloud.vpc', 'ri:link', () => import('../views/cloud/vpc/index.vue')),
      page('rpa', 'CloudRpa', 'menus.cloud.rpa', 'ri:robot-2-line', () => import('../views/cloud/rpa/index.vue')),
      page('settings', 'CloudSettings', 'menus.cloud.settings', 'ri:settings-3-line', () => import('../views/cloud/settings/index.vue')),
    ],
  },
  {
    path: '/plan',
    name: 'Plan',
    component: Layout,
    meta: { title: 'menus.plan.title', icon: 'ri:gamepad-line' },
    children: [page('log', 'PlanChangeLog', 'menus.plan.log', 'ri:history-line', () => import('../views/plan/log/index.vue'))],
  },
];
