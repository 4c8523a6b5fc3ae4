import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { BUSY_FOLLOW_MS, castingRefusalText, formatPackageSize, isFailureReason, NEED_RUNTIME_TEXT, STARTUP_CHECK_DELAY_MS, useUpdaterStore } from '../modules/updater';
import { platformFromUserAgent } from '../modules/changeLog';
import { installShell, removeShell } from '../../test/fakeShell';

const release = (extra: Record<string, unknown> = {}) => ({
  versionName: '0.1.8',
  versionCode: 1008,
  releaseDate: '2026-12-01',
  notes: 'fixes',
  fileSize: 15_000_000,
  downloadUrl: 'https://example.invalid/p.zip',
  ...extra,
});

// A console whose updater commands answer from the given replies; every call is recorded.
function console_(replies: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const shell = installShell((cmd, args) => {
    calls.push({ cmd, args });
    const r = replies[cmd];
    if (r) return r(args);
    if (cmd === 'updater_state') return { channel: 'stable', skippedVersion: null, lastCheckAt: 5, installId: 'id' };
    throw `Command ${cmd} not found`;
  });
  return { calls, shell };
}

beforeEach(() => setActivePinia(createPinia()));
afterEach(() => {
  removeShell();
  vi.useRealTimers();
});

describe('updater store', () => {
  it('silent start-up check marks a skipped release available without the dialog; a manual one opens it', async () => {
    vi.useFakeTimers();
    const { calls } = console_({
      updater_check: () => ({ hasUpdate: true, force: false, latest: release(), skipped: true, throttled: false, reason: null }),
    });
    const u = useUpdaterStore();
    await u.init();
    expect(u.lastCheckAt).toBe(5);
    await vi.advanceTimersByTimeAsync(STARTUP_CHECK_DELAY_MS - 1);
    expect(calls.some((c) => c.cmd === 'updater_check')).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(() => expect(u.status).toBe('available'));
    expect(calls.find((c) => c.cmd === 'updater_check')?.args).toEqual({ baseUrl: 'https://member.vornale.example/backend/', force: false });
    expect(u.dialogVisible).toBe(false);
    await u.check({ manual: true });
    expect(u.dialogVisible).toBe(true);
    expect(calls.filter((c) => c.cmd === 'updater_check').pop()?.args.force).toBe(true);
  });

  it('throttled checks go back to idle; checks without a verdict fail with the reason, silent ones without the dialog', async () => {
    let reply = { hasUpdate: false, force: false, latest: null, skipped: false, throttled: true, reason: 'throttled' };
    console_({ updater_check: () => reply });
    const u = useUpdaterStore();
    await u.check();
    expect([u.status, u.dialogVisible]).toEqual(['idle', false]);
    reply = { ...reply, throttled: false, reason: 'network error' };
    await u.check({ manual: true });
    expect([u.status, u.message, u.dialogVisible]).toEqual(['failed', 'network error', true]);
    // A silent start-up check that could not ask says so, with the dialog still closed.
    for (const reason of ['network error', 'http 502 Bad Gateway', 'invalid response', 'missing baseUrl']) {
      reply = { ...reply, reason };
      u.closeDialog();
      await u.check({ silent: true });
      expect([u.status, u.message, u.upToDate, u.dialogVisible]).toEqual(['failed', reason, false, false]);
    }
    reply = { ...reply, reason: 'a note from the service' };
    await u.check({ manual: true });
    expect(u.status).toBe('upToDate');
    expect(isFailureReason('http 503 Service Unavailable')).toBe(true);
    expect(isFailureReason('client init failed: x')).toBe(true);
  });

  it('outside the console only a manual check answers, with the runtime text', async () => {
    const u = useUpdaterStore();
    await u.check();
    expect(u.status).toBe('idle');
    await u.check({ manual: true });
    expect([u.status, u.message, u.dialogVisible]).toEqual(['failed', NEED_RUNTIME_TEXT, true]);
  });

  it('a silent check that gives no verdict leaves a known release, its status and the open dialog as they are', async () => {
    vi.useFakeTimers();
    let reply: Record<string, unknown> = { hasUpdate: true, force: false, latest: release(), skipped: false, throttled: false, reason: null };
    const { calls } = console_({ updater_check: () => reply });
    const u = useUpdaterStore();
    await u.init();
    await u.check({ manual: true });
    expect([u.status, u.latest?.versionName, u.dialogVisible]).toEqual(['available', '0.1.8', true]);
    // The start-up check comes while the dialog is open: it changes nothing there.
    reply = { hasUpdate: false, force: false, latest: null, skipped: false, throttled: true, reason: 'throttled' };
    await vi.advanceTimersByTimeAsync(STARTUP_CHECK_DELAY_MS);
    expect([u.status, u.latest?.versionName, u.dialogVisible]).toEqual(['available', '0.1.8', true]);
    // With the dialog closed, throttled or failed checks keep the offer too.
    u.closeDialog();
    for (const r of [reply, { ...reply, throttled: false, reason: 'network error' }]) {
      reply = r;
      await u.check({ silent: true });
      expect([u.status, u.latest?.versionName, u.message, u.dialogVisible]).toEqual(['available', '0.1.8', '', false]);
    }
    expect(calls.filter((c) => c.cmd === 'updater_check')).toHaveLength(3);
  });

  it('install refuses while casting, saying the update has not started, and keeps the offer', async () => {
    const { calls } = console_({
      updater_check: () => ({ hasUpdate: true, force: false, latest: release(), skipped: false, throttled: false, reason: null }),
      updater_busy_state: () => ({ streaming: 2, detail: '有 2 个投屏会话正在进行，更新后需要重启客户端' }),
    });
    const u = useUpdaterStore();
    await u.check({ manual: true });
    await u.install();
    expect([u.status, u.streaming, u.message]).toEqual(['available', 2, '有 2 个投屏会话正在进行，请先关闭投屏再更新']);
    expect(castingRefusalText(3)).toBe('有 3 个投屏会话正在进行，请先关闭投屏再更新');
    expect(calls.some((c) => c.cmd === 'updater_download_and_install')).toBe(false);
  });

  it('the casting warning follows the console count while the dialog shows it: its number changes, it goes at 0', async () => {
    vi.useFakeTimers();
    let sessions = 3;
    const { calls } = console_({
      updater_check: () => ({ hasUpdate: true, force: false, latest: release(), skipped: false, throttled: false, reason: null }),
      updater_busy_state: () => ({ streaming: sessions, detail: '' }),
    });
    const busyCalls = () => calls.filter((c) => c.cmd === 'updater_busy_state').length;
    const u = useUpdaterStore();
    await u.check({ manual: true });
    await u.install();
    expect([u.streaming, u.message]).toEqual([3, castingRefusalText(3)]);
    sessions = 1;
    await vi.advanceTimersByTimeAsync(BUSY_FOLLOW_MS);
    expect([u.status, u.streaming, u.message]).toEqual(['available', 1, castingRefusalText(1)]);
    sessions = 0;
    await vi.advanceTimersByTimeAsync(BUSY_FOLLOW_MS);
    expect([u.status, u.streaming, u.message]).toEqual(['available', 0, '']);
    // Nothing left to follow: the console is not asked again.
    const asked = busyCalls();
    await vi.advanceTimersByTimeAsync(BUSY_FOLLOW_MS * 4);
    expect(busyCalls()).toBe(asked);

    // A closed dialog stops the asking; opened again with the warning still up, the asking starts again.
    sessions = 2;
    await u.install();
    u.closeDialog();
    await vi.advanceTimersByTimeAsync(BUSY_FOLLOW_MS * 4);
    expect(busyCalls()).toBe(asked + 1);
    sessions = 0;
    u.openDialog();
    await vi.advanceTimersByTimeAsync(BUSY_FOLLOW_MS);
    expect([u.streaming, u.message]).toEqual([0, '']);
  });

  it('install follows the progress channel and restarts after success', async () => {
    const { calls, shell } = console_({
      updater_check: () => ({ hasUpdate: true, force: true, latest: release(), skipped: false, throttled: false, reason: null }),
      updater_busy_state: () => ({ streaming: 0, detail: '' }),
      updater_download_and_install: () => {
        const ch = shell.channels[0];
        ch.onmessage({ downloaded: 400, total: 1000, percent: 40 });
        expect(u.percent).toBe(40);
        ch.onmessage({ downloaded: 500 });
        expect([u.total, u.percent, u.status]).toEqual([null, 0, 'downloading']);
        return { ok: true, message: null };
      },
      updater_restart: () => null,
    });
    const u = useUpdaterStore();
    await u.check({ manual: true });
    await u.install();
    expect(u.status).toBe('installing');
    expect(calls.map((c) => c.cmd)).toContain('updater_restart');
    expect(JSON.stringify(calls.find((c) => c.cmd === 'updater_download_and_install')?.args.onProgress)).toMatch(/^"__CHANNEL__:/);
  });

  it('a failed install keeps its message, or the default text', async () => {
    let message: string | null = '安装失败：signature verification failed';
    console_({
      updater_check: () => ({ hasUpdate: true, force: false, latest: release(), skipped: false, throttled: false, reason: null }),
      updater_busy_state: () => {
        throw 'busy check failed';
      },
      updater_download_and_install: () => ({ ok: false, message }),
    });
    const u = useUpdaterStore();
    await u.check({ manual: true });
    await u.install();
    expect([u.status, u.message]).toEqual(['failed', '安装失败：signature verification failed']);
    message = null;
    await u.install();
    expect(u.message).toBe('安装失败');
  });

  it('skipping stores the version and closes the dialog; downloading keeps it open', async () => {
    const { calls } = console_({
      updater_check: () => ({ hasUpdate: true, force: false, latest: release(), skipped: false, throttled: false, reason: null }),
      updater_set_skipped: () => null,
    });
    const u = useUpdaterStore();
    await u.check({ manual: true });
    await u.skipCurrent();
    expect(calls.find((c) => c.cmd === 'updater_set_skipped')?.args).toEqual({ version: '0.1.8' });
    expect([u.skipped, u.dialogVisible]).toEqual([true, false]);
    u.openDialog();
    u.status = 'downloading';
    u.closeDialog();
    expect(u.dialogVisible).toBe(true);
  });
});

describe('updater texts', () => {
  it.each([
    [15_000_000, '14.3 MB'],
    [524_288, '512 KB'],
    [1024 * 1024, '1.0 MB'],
    [0, ''],
    [null, ''],
  ])('size %s shows %s', (bytes, text) => expect(formatPackageSize(bytes)).toBe(text));

  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux'],
    ['Mozilla/5.0 (Linux; Android 14)', 'android'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macos'],
  ])('user agent %s picks %s', (ua, platform) => expect(platformFromUserAgent(ua)).toBe(platform));
});
