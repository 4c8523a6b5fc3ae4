import { createRouter, createWebHashHistory } from 'vue-router';

export const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: '/', component: () => import('../views/home/index.vue') },
    { path: '/control', component: () => import('../views/control/index.vue') },
    { path: '/:pathMatch(.*)*', redirect: '/' },
  ],
});
