// The menu built at sign-in and the removal functions of the routes it registered.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { HOME_PATH } from '../../config';
import type { MenuItem } from './menuItem';

export const useMenuStore = defineStore('menu', () => {
  const menuList = ref<MenuItem[]>([]);
  const homePath = ref(HOME_PATH);
  const menuWidth = ref('');
  let removeRouteFns: (() => void)[] = [];

  const setMenuList = (list: MenuItem[]) => (menuList.value = list);
  const getHomePath = () => homePath.value;
  const setHomePath = (path: string) => (homePath.value = path || HOME_PATH);
  const addRemoveRouteFns = (fns: (() => void)[]) => removeRouteFns.push(...fns);
  const isRegistered = () => removeRouteFns.length > 0;
  function removeAllDynamicRoutes() {
    removeRouteFns.forEach((fn) => fn());
    removeRouteFns = [];
  }

  return { menuList, homePath, menuWidth, setMenuList, getHomePath, setHomePath, addRemoveRouteFns, isRegistered, removeAllDynamicRoutes };
});
