import { describe, expect, it } from 'vitest';
import { isEmail, isMainlandMobile, isPhoneOrEmail } from '../formRules';
import { isValidInviteCode, normalizeInviteCode } from '../inviteCode';
import { protectLockPassword, verifyLockPassword } from '../lockDigest';
import { isSwallowedWhileLocked } from '../../views/index/components/lockKeys';
import { matchPages, pushHistory } from '../../views/index/components/search';

describe('invite codes', () => {
  it.each([
    ['abc234', 'ABC234'],
    ['  VORNALE ', 'vornale'],
    ['vornale', 'vornale'],
    ['好友邀请码：k7m9pq，快来', 'K7M9PQ'],
    ['邀请码 = vornale', 'vornale'],
    ['https://x.example/r?inviteCode=h3k8ww&from=app', 'H3K8WW'],
    ['use ab23cd today', 'AB23CD'],
    ['ab0cd2', 'ab0cd2'],
    ['hello', 'hello'],
  ])('%s fills %s', (text, code) => {
    expect(normalizeInviteCode(text)).toBe(code);
  });

  it.each([
    ['ABC234', true],
    ['vornale', true],
    ['Vornale', true],
    ['ABCO23', false],
    ['ABC023', false],
    ['ABCI23', false],
    ['ABC12', false],
    ['ABC2345', false],
  ])('%s valid: %s', (code, valid) => {
    expect(isValidInviteCode(code)).toBe(valid);
  });
});

describe('account rules', () => {
  it.each([
    ['13800138000', true, true],
    ['19912345678', true, true],
    ['12345678901', false, false],
    ['1380013800', false, false],
    ['a.b_c%d+e-f@mail.example.cn', false, true],
    ['a@b.c', false, false],
    ['a@@b.cn', false, false],
  ])('%s', (s, mobile, either) => {
    expect(isMainlandMobile(s)).toBe(mobile);
    expect(isPhoneOrEmail(s)).toBe(either);
    expect(isEmail(s)).toBe(either && !mobile);
  });
});

describe('lock password', () => {
  it('is a salted digest, new per lock, and verifies only the right password', async () => {
    const a = await protectLockPassword('1234');
    const b = await protectLockPassword('1234');
    expect(a).toMatch(/^[0-9a-f]{32}:[0-9a-f]{64}$/);
    expect(a).not.toBe(b);
    expect(a).not.toContain('1234:');
    expect(await verifyLockPassword('1234', a)).toBe(true);
    expect(await verifyLockPassword('12345', a)).toBe(false);
    expect(await verifyLockPassword('1234', '')).toBe(false);
  });

  it.each([
    [{ key: 's', ctrlKey: true }, true],
    [{ key: 'R', ctrlKey: true }, true],
    [{ key: 'F5' }, true],
    [{ key: 'Tab', altKey: true }, true],
    [{ key: 'Tab', ctrlKey: true }, true],
    [{ key: 'Tab' }, false],
    [{ key: 'c', ctrlKey: true }, false],
    [{ key: 'a' }, false],
    // the console's own shortcuts do nothing behind the lock screen
    [{ key: 'k', code: 'KeyK', ctrlKey: true }, true],
    [{ key: 'k', code: 'KeyK', metaKey: true }, true],
    [{ key: 'l', code: 'KeyL', altKey: true }, true],
    [{ key: '¬', code: 'KeyL', altKey: true }, true],
    [{ key: 'k', code: 'KeyK' }, false],
  ])('%j swallowed: %s', (e, swallowed) => {
    expect(isSwallowedWhileLocked({ code: '', ctrlKey: false, metaKey: false, altKey: false, ...e })).toBe(swallowed);
  });
});

describe('page search', () => {
  const pages = [
    { path: '/cloud/devices', title: 'menus.cloud.devices' },
    { path: '/cloud/tasks', title: 'menus.cloud.tasks' },
  ];
  const names: Record<string, string> = { 'menus.cloud.devices': 'Devices', 'menus.cloud.tasks': 'Task Center' };
  it('matches translated titles without regard to case', () => {
    expect(matchPages(pages, 'DEV', (k) => names[k])).toEqual([{ path: '/cloud/devices', title: 'Devices' }]);
    expect(matchPages(pages, '  ', (k) => names[k])).toEqual([]);
  });
  it('keeps the last ten, newest first, a repeat moving to the front', () => {
    let h = Array.from({ length: 10 }, (_, i) => ({ path: `/p${i}`, title: `${i}` }));
    h = pushHistory(h, { path: '/p5', title: '5' });
    expect(h.map((x) => x.path).slice(0, 2)).toEqual(['/p5', '/p0']);
    h = pushHistory(h, { path: '/new', title: 'n' });
    expect(h.length).toBe(10);
    expect(h[0].path).toBe('/new');
    expect(h.some((x) => x.path === '/p9')).toBe(false);
  });
});
