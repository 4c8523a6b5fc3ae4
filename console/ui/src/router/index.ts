import { createRouter, createWebHashHistory } from 'vue-router';
import { userHooks } from '../store/modules/user';
import { handleNavigationError } from './chunkReload';
import { installGuards } from './guard';
import { STATIC_ROUTES } from './routes';

export const router = createRouter({
  history: createWebHashHistory(),
  routes: STATIC_ROUTES,
});

installGuards(router);
router.onError((e) => handleNavigationError(e));

userHooks.toLogin = () => {
  const current = router.currentRoute.value;
  if (current.name === 'Login') return;
  void router.push({ name: 'Login', query: { redirect: current.fullPath } });
};
