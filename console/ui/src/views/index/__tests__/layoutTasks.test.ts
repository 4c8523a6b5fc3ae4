import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, nextTick, ref } from 'vue';
import { mount } from '@vue/test-utils';
import { accountScope, layoutTasks, useLayoutMountTasks, whenIdle } from '../mountTasks';
import { tasksTabLabel, usePulse } from '../components/notice';
import { useUserStore } from '../../../store/modules/user';
import { startVendorStoreWhenSignedIn, vendorStart } from '../../../store/vendorStart';
import { runQuietly } from '../../../utils/runQuietly';
import { persistedPinia } from '../../../test/fakeShell';

beforeEach(async () => {
  localStorage.clear();
  vi.useFakeTimers();
  await persistedPinia();
});
afterEach(() => {
  vi.useRealTimers();
  for (const k of Object.keys(layoutTasks) as (keyof typeof layoutTasks)[]) layoutTasks[k] = null;
  vendorStart.bootstrap = null;
});

const flush = async () => {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
  await nextTick();
};

describe('mount-time tasks', () => {
  it.each([
    [{ email: 'a@b.cn', userName: 'n' }, 'account:a@b.cn'],
    [{ email: '', userName: 'n' }, 'account:n'],
    [{ userName: '' }, 'account:local'],
    [null, 'account:local'],
  ])('task scope of %j is %s', (info, scope) => expect(accountScope(info)).toBe(scope));

  it('idle work waits for an idle moment with a deadline, or for the fallback delay', () => {
    const task = vi.fn();
    const idle = vi.fn((cb: () => void, opts?: { timeout: number }) => (cb(), opts?.timeout ?? 0));
    whenIdle(task, 3000, 1500, { requestIdleCallback: idle });
    expect(idle).toHaveBeenCalledWith(task, { timeout: 3000 });
    expect(task).toHaveBeenCalledTimes(1);

    const late = vi.fn();
    const cancel = whenIdle(late, 3000, 1500, {});
    vi.advanceTimersByTime(1499);
    expect(late).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(late).toHaveBeenCalledTimes(1);
    const never = vi.fn();
    whenIdle(never, 3000, 1500, {})();
    vi.advanceTimersByTime(5000);
    expect(never).not.toHaveBeenCalled();
    cancel();
  });

  it('failing tasks are swallowed, throwing or rejecting', async () => {
    expect(() => runQuietly(() => { throw new Error('x'); })).not.toThrow();
    runQuietly(() => Promise.reject(new Error('y')));
    runQuietly(null);
    await flush();
  });

  it('the layout starts its tasks at mount and re-scopes the task history when the member changes', async () => {
    const calls: string[] = [];
    layoutTasks.startBoxStatus = () => calls.push('boxStatus');
    layoutTasks.initUpdater = () => {
      throw new Error('updater down');
    };
    layoutTasks.fetchImages = () => Promise.reject(new Error('images down'));
    layoutTasks.reattachGestureLoop = () => calls.push('gesture');
    layoutTasks.initTaskHistory = (scope) => calls.push(scope);
    layoutTasks.preloadPages = () => calls.push('pages');
    const user = useUserStore();
    user.setUserInfo({ email: 'a@b.cn' });
    const wrapper = mount(defineComponent({ setup: () => (useLayoutMountTasks(), () => h('div')) }));
    expect(calls).toEqual(['account:a@b.cn', 'boxStatus', 'gesture']);
    vi.advanceTimersByTime(5000);
    expect(calls).toEqual(['account:a@b.cn', 'boxStatus', 'gesture', 'pages']);
    user.setUserInfo({ email: '', userName: 'bob' });
    await flush();
    expect(calls.at(-1)).toBe('account:bob');
    wrapper.unmount();
  });
});

describe('notification bell', () => {
  it('pulses for 2,400 ms when the number of active tasks rises, not when it falls', async () => {
    const count = ref(0);
    let pulsing = ref(false);
    const wrapper = mount(defineComponent({ setup: () => ((pulsing = usePulse(() => count.value)), () => h('div')) }));
    count.value = 2;
    await nextTick();
    expect(pulsing.value).toBe(true);
    vi.advanceTimersByTime(2000);
    count.value = 3; // a further rise starts the time again
    await nextTick();
    vi.advanceTimersByTime(2399);
    expect(pulsing.value).toBe(true);
    vi.advanceTimersByTime(1);
    expect(pulsing.value).toBe(false);
    count.value = 1;
    await nextTick();
    expect(pulsing.value).toBe(false);
    wrapper.unmount();
  });

  it.each([
    [0, '任务'],
    [2, '任务 · 2 进行中'],
  ])('tasks tab with %i active reads %s', (n, label) => expect(tasksTabLabel(n)).toBe(label));
});

describe('vendor store start', () => {
  it('starts once the session is known, only signed in, again at a later sign-in, and fails quietly', async () => {
    const bootstrap = vi.fn(() => Promise.reject(new Error('no vendor')));
    vendorStart.bootstrap = bootstrap;
    const user = useUserStore();
    startVendorStoreWhenSignedIn(user);
    await flush();
    expect(bootstrap).not.toHaveBeenCalled(); // session not restored yet
    user.restoreSession();
    await flush();
    expect(bootstrap).not.toHaveBeenCalled(); // signed out
    user.setLoginStatus(true);
    await flush();
    expect(bootstrap).toHaveBeenCalledTimes(1);
    user.setLoginStatus(false);
    await flush();
    user.setLoginStatus(true);
    await flush();
    expect(bootstrap).toHaveBeenCalledTimes(2);
  });

  it('with nothing plugged in, signing in does nothing', async () => {
    localStorage.setItem('vornale-auth-token', 'tok');
    const user = useUserStore();
    startVendorStoreWhenSignedIn(user);
    user.restoreSession();
    await flush();
    expect(user.isLogin).toBe(true);
  });
});
