import { afterEach, describe, expect, it, vi } from 'vitest';
import { AUTH_EXPIRED_EVENT } from '../../config';
import { bumpMemberGeneration, memberInvoke } from '../bridge';
import { LoginLockedError } from '../errors';
import { login, sendCode } from '../member';
import { installShell, removeShell } from '../../test/fakeShell';

afterEach(removeShell);

function expiredEvents() {
  const seen = vi.fn();
  window.addEventListener(AUTH_EXPIRED_EVENT, seen);
  return { seen, stop: () => window.removeEventListener(AUTH_EXPIRED_EVENT, seen) };
}

describe('member-session calls', () => {
  it('an expired session fires the page event and rethrows the text', async () => {
    installShell(() => {
      throw 'AUTH_EXPIRED|会话已失效';
    });
    const ev = expiredEvents();
    await expect(memberInvoke('auth_x', {})).rejects.toBe('AUTH_EXPIRED|会话已失效');
    expect(ev.seen).toHaveBeenCalledTimes(1);
    ev.stop();
  });

  it('an expiry answer to a call made before a newer sign-in is ignored', async () => {
    let fail: (e: unknown) => void = () => {};
    installShell(() => new Promise((_r, reject) => (fail = reject)));
    const ev = expiredEvents();
    const call = memberInvoke('auth_x', {});
    bumpMemberGeneration();
    fail('AUTH_EXPIRED|old');
    await expect(call).rejects.toBe('AUTH_EXPIRED|old');
    expect(ev.seen).not.toHaveBeenCalled();
    ev.stop();
  });

  it('a locked answer becomes LoginLockedError; others pass unchanged', async () => {
    installShell((_c, args) => {
      throw args.which;
    });
    const locked = await memberInvoke('auth_login', { which: 'LOCKED|120|稍后' }).catch((e: LoginLockedError) => e);
    expect(locked).toBeInstanceOf(LoginLockedError);
    expect((locked as LoginLockedError).seconds).toBe(120);
    await expect(memberInvoke('auth_login', { which: 'LOCKED|0|x' })).rejects.toBe('LOCKED|0|x');
  });

  it('member operations pass the account arguments and refuse outside the console', async () => {
    await expect(sendCode('13800000000', 'REGISTER')).rejects.toThrow('仅桌面端可用');
    const { invoke } = installShell(() => ({ token: 't', loginName: 'a' }));
    expect(await login('a', 'pw')).toEqual({ token: 't', loginName: 'a' });
    expect(invoke.mock.calls[0][0]).toBe('auth_login');
    expect(Object.keys(invoke.mock.calls[0][1] as object).sort()).toEqual(['baseUrl', 'password', 'target']);
  });
});
