import { describe, expect, it } from 'vitest';
import {
  BOX_UNREACHABLE_TEXT,
  displayText,
  durationText,
  isBootingError,
  lockedError,
  LoginLockedError,
  normalizeError,
  parseCoded,
  parseLocked,
  parseQlm,
  transportText,
} from '../errors';

describe('locked sign-in replies', () => {
  it.each([
    ['LOCKED|120|请稍后', 120, '请稍后'],
    ['LOCKED|90|稍后|再试', 90, '稍后|再试'],
    ['LOCKED|30s|x', 30, 'x'],
    ['LOCKED|0|x', null, null],
    ['LOCKED|abc|x', null, null],
    ['LOCKED|', null, null],
    ['AUTH_EXPIRED|x', null, null],
  ])('%s', (text, seconds, message) => {
    const e = parseLocked(text);
    if (seconds === null) return expect(e).toBeNull();
    expect(e).toBeInstanceOf(LoginLockedError);
    expect(e!.name).toBe('LoginLockedError');
    expect([e!.seconds, e!.message]).toEqual([seconds, message]);
  });

  it('finds the locked error in anything thrown', () => {
    const own = new LoginLockedError(5, 'm');
    expect(lockedError(own)).toBe(own);
    expect(lockedError('LOCKED|7|m')?.seconds).toBe(7);
    expect(lockedError(new Error('LOCKED|8|m'))?.seconds).toBe(8);
    expect(lockedError(new Error('nope'))).toBeNull();
  });
});

describe('duration text', () => {
  it.each([
    [3725, '1小时2分', '1h 2m'],
    [2 * 86400 + 3 * 3600, '2天3小时', '2d 3h'],
    [86400, '1天', '1d'],
    [7200, '2小时', '2h'],
    [120, '2分钟', '2m'],
    [125, '2分5秒', '2m 5s'],
    [59, '59秒', '59s'],
    [0, '', ''],
    [-3, '', ''],
    [Number.NaN, '', ''],
    ['60', '', ''],
  ])('%s', (seconds, zh, en) => {
    expect(durationText(seconds, 'zh')).toBe(zh);
    expect(durationText(seconds, 'en')).toBe(en);
  });
});

describe('coded errors', () => {
  it.each([
    ['ERR_DEVICE_STARTING| 云机启动中 ', 'ERR_DEVICE_STARTING', '云机启动中'],
    ['QLM|NO_SEAT|x', 'QLM', 'NO_SEAT|x'],
    ['E2E|a\nb', 'E2E', 'a\nb'],
    ['AB|x', null, 'AB|x'],
    ['lower|x', null, 'lower|x'],
    ['plain text', null, 'plain text'],
  ])('%s', (text, code, message) => {
    expect(parseCoded(text)).toEqual({ code, message });
  });

  it('tells a booting instance', () => {
    expect(isBootingError('ERR_DEVICE_STARTING|x')).toBe(true);
    expect(isBootingError(new Error('云机正在启动，请稍候'))).toBe(true);
    expect(isBootingError('E2E|x')).toBe(false);
  });

  it.each([
    ['AUTH_EXPIRED|会话已过期', '会话已过期'],
    ['LOCKED|60|稍后|再试', '稍后|再试'],
    ['QLM|NO_SEAT|请先选择要续费的坑位', '请先选择要续费的坑位'],
    ['QLM|CODE', 'QLM|CODE'],
    ['database is locked', 'database is locked'],
  ])('shows %s as %s', (text, shown) => {
    expect(displayText(text)).toBe(shown);
  });

  it('splits vendor errors', () => {
    expect(parseQlm('QLM|DESKTOP_ONLY|仅桌面端可用')).toEqual({ code: 'DESKTOP_ONLY', message: '仅桌面端可用' });
    expect(parseQlm('QLM|X')).toEqual({ code: 'X', message: '' });
    expect(parseQlm('X|Y')).toBeNull();
  });

  it('turns anything thrown into an error', () => {
    expect(normalizeError('x').message).toBe('x');
    expect(normalizeError(42).message).toBe('42');
    const e = new Error('y');
    expect(normalizeError(e)).toBe(e);
  });
});

describe('transport texts', () => {
  it.each([
    ['error sending request for url (http://127.0.0.5:8000/x)', BOX_UNREACHABLE_TEXT],
    ['connection refused', BOX_UNREACHABLE_TEXT],
    ['Connect   timed out', BOX_UNREACHABLE_TEXT],
    ['Failed to fetch', BOX_UNREACHABLE_TEXT],
    ['AbortError: aborted', BOX_UNREACHABLE_TEXT],
    ['io error: os error 111', BOX_UNREACHABLE_TEXT],
    ['ECONNRESET', BOX_UNREACHABLE_TEXT],
    ['tls handshake failed', BOX_UNREACHABLE_TEXT],
    ['   ', BOX_UNREACHABLE_TEXT],
    ['HTTP 500', 'HTTP 500'],
    ['  invalid baseUrl  ', 'invalid baseUrl'],
  ])('%s', (message, text) => {
    expect(transportText(new Error(message))).toBe(text);
  });
});
