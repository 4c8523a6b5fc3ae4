import { createRouter, createWebHashHistory } from 'vue-router';
import { userHooks } from '../store/modules/user';
import { layoutTasks } from '../views/index/mountTasks';
import { handleNavigationError } from './chunkReload';
import { installGuards } from './guard';
import { preloadPageChunks } from './pageChunks';
import { STATIC_ROUTES } from './routes';

export const router = createRouter({
  history: createWebHashHistory(),
  routes: STATIC_ROUTES,
});

installGuards(router);
router.onError((e) => handleNavigationError(e));
// The layout sits below the route table, so the table hands it the page chunks to preload.
layoutTasks.preloadPages = () => preloadPageChunks();

userHooks.toLogin = () => {
  const current = router.currentRoute.value;
  if (current.name === 'Login') return;
  void router.push({ name: 'Login', query: { redirect: current.fullPath } });
};
