// The signed-in member, the lock screen and the session token.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { logout as memberLogout } from '../../api/member';
import { AUTH_TOKEN_KEY, IFRAME_ROUTES_KEY, LAST_USER_KEY } from '../../config';
import { readKey, writeKey } from '../../utils/persist';
import { useMenuStore } from './menu';
import { useWorktabStore } from './worktab';

export interface UserInfo {
  userId?: number;
  userName?: string;
  email?: string;
  roles?: string[];
  buttons?: string[];
}

export const initialUserInfo = (): UserInfo => ({
  userId: 1,
  userName: '',
  roles: ['R_SUPER'],
  buttons: ['B_CODE1', 'B_CODE2', 'B_CODE3'],
});

export type Language = 'zh' | 'en';

// Hooks the router and i18n register, so this store imports neither.
export const userHooks = {
  onLanguage: (_lang: Language) => {},
  toLogin: (_redirect: string | null) => {},
  // The session ended here: what it opened that takes input (the control windows) goes with it.
  onSessionCleared: () => {},
};

export const useUserStore = defineStore(
  'user',
  () => {
    const language = ref<Language>('zh');
    const isLogin = ref(false);
    const isLock = ref(false);
    const lockPassword = ref('');
    const info = ref<UserInfo>(initialUserInfo());
    const searchHistory = ref<{ path: string; title: string }[]>([]);
    const accessToken = ref('');
    const refreshToken = ref('');
    let settle: () => void = () => {};
    const sessionReady = new Promise<void>((resolve) => (settle = resolve));

    function setToken(token: string, refresh?: string) {
      accessToken.value = token;
      if (refresh !== undefined) refreshToken.value = refresh;
      writeKey(AUTH_TOKEN_KEY, token);
    }
    const setUserInfo = (next: UserInfo) => (info.value = next);
    const setLoginStatus = (v: boolean) => (isLogin.value = v);
    function setLanguage(lang: Language) {
      language.value = lang;
      userHooks.onLanguage(lang);
    }
    const setLockStatus = (v: boolean) => (isLock.value = v);
    const setLockPassword = (v: string) => (lockPassword.value = v);
    const setSearchHistory = (list: { path: string; title: string }[]) => (searchHistory.value = list);

    function restoreSession() {
      const token = readKey(AUTH_TOKEN_KEY);
      if (token) {
        accessToken.value = token;
        isLogin.value = true;
      }
      settle();
    }

    function clearSession() {
      info.value = {};
      isLogin.value = false;
      isLock.value = false;
      lockPassword.value = '';
      accessToken.value = '';
      refreshToken.value = '';
      writeKey(AUTH_TOKEN_KEY, null);
      userHooks.onSessionCleared();
      try {
        sessionStorage.removeItem(IFRAME_ROUTES_KEY);
      } catch {
        // ignored
      }
      const menu = useMenuStore();
      menu.setHomePath('');
      setTimeout(() => {
        menu.removeAllDynamicRoutes();
        menu.setMenuList([]);
      }, 500);
    }

    // Signing out ends the console's session too; its failure still clears the local one.
    async function logOut(redirect: string | null = null) {
      if (!isLogin.value) return;
      const token = accessToken.value;
      writeKey(LAST_USER_KEY, info.value.email ?? '');
      clearSession();
      userHooks.toLogin(redirect);
      await memberLogout(token);
    }

    // Tabs belong to the member who opened them (keyed on the login name: every member has user id 1).
    function checkAndClearWorktabs() {
      const last = readKey(LAST_USER_KEY);
      if (last === null) return;
      if (last !== (info.value.email ?? '')) useWorktabStore().clearAll();
      writeKey(LAST_USER_KEY, null);
    }

    return {
      language,
      isLogin,
      isLock,
      lockPassword,
      info,
      searchHistory,
      accessToken,
      refreshToken,
      sessionReady,
      setToken,
      setUserInfo,
      setLoginStatus,
      setLanguage,
      setLockStatus,
      setLockPassword,
      setSearchHistory,
      restoreSession,
      clearSession,
      logOut,
      checkAndClearWorktabs,
    };
  },
  { persist: { pick: ['language', 'isLock', 'lockPassword', 'info', 'searchHistory'] } },
);
