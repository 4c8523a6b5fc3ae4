import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import { userHooks, useUserStore } from '../modules/user';
import { useWorktabStore } from '../modules/worktab';
import { installShell, persistedPinia, removeShell } from '../../test/fakeShell';

beforeEach(async () => {
  localStorage.clear();
  sessionStorage.clear();
  await persistedPinia();
});
afterEach(removeShell);

describe('session', () => {
  it('a stored token means signed in once restored', async () => {
    localStorage.setItem('vornale-auth-token', 'tok');
    const u = useUserStore();
    u.restoreSession();
    await u.sessionReady;
    expect([u.isLogin, u.accessToken]).toEqual([true, 'tok']);
  });

  it('signing out tells the console, remembers the member and clears everything', async () => {
    const { invoke } = installShell(() => {
      throw 'offline';
    });
    const cleared = vi.spyOn(userHooks, 'onSessionCleared');
    const u = useUserStore();
    u.setToken('tok');
    u.setUserInfo({ userId: 1, userName: 'n', email: 'a@b.cn' });
    u.setLoginStatus(true);
    u.setLockPassword('salt:digest');
    u.setLockStatus(true);
    sessionStorage.setItem('iframeRoutes', '[]');
    await u.logOut();
    expect(invoke).toHaveBeenCalledWith('auth_logout', expect.objectContaining({ token: 'tok' }));
    expect([u.isLogin, u.isLock, u.lockPassword, u.accessToken]).toEqual([false, false, '', '']);
    expect(localStorage.getItem('vornale-auth-token')).toBeNull();
    expect(localStorage.getItem('sys-last-user-id')).toBe('a@b.cn');
    expect(sessionStorage.getItem('iframeRoutes')).toBeNull();
    // What the session opened (the control windows) is told once, after the token is gone.
    expect(cleared).toHaveBeenCalledTimes(1);
    // Signed out already: nothing more happens.
    await u.logOut();
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(cleared).toHaveBeenCalledTimes(1);
    cleared.mockRestore();
  });

  it.each([
    ['another member', 'x@y.cn', 0],
    ['the same member', 'a@b.cn', 1],
  ])('tabs after %s signed out', (_n, lastUser, kept) => {
    localStorage.setItem('sys-last-user-id', lastUser);
    const u = useUserStore();
    const w = useWorktabStore();
    w.openTab({ name: 'a', path: '/a', title: 'a' });
    u.setUserInfo({ userId: 1, email: 'a@b.cn' });
    u.checkAndClearWorktabs();
    expect(w.opened.length).toBe(kept);
    expect(localStorage.getItem('sys-last-user-id')).toBeNull();
  });

  it('persists only the named fields, never the token', async () => {
    const u = useUserStore();
    u.setToken('secret-token');
    u.setLanguage('en');
    await nextTick();
    const stored = localStorage.getItem('sys-v3.0.2-user')!;
    expect(JSON.parse(stored).language).toBe('en');
    expect(stored).not.toContain('secret-token');
  });
});
