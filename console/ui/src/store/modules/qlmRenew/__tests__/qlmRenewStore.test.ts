import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { nextTick } from 'vue';
import { installShell, removeShell } from '../../../../test/fakeShell';
import { useCloudStore } from '../../cloud';
import { useUserStore } from '../../user';
import { useQlmRenewStore } from '../qlmRenewStore';

const deviceInfo = vi.fn();
vi.mock('../../../../api/box/boxApi', () => ({ boxApi: { deviceInfo: (...a: unknown[]) => deviceInfo(...a) } }));

const account = { uname: 'u', uid: '1', spid: 's', tokenExpireAtMs: null, score: '5', lastLoginAt: null, lastSyncAt: null };
const hosts = [
  { id: 'b1', name: 'B1', ip: '127.0.0.2', port: 8000 },
  { id: '127.0.0.3:8000', name: 'B2', ip: '127.0.0.3', port: 8000 },
  { id: '127.0.0.4:8000', name: 'B3', ip: '127.0.0.4', port: 8000 },
];

let calls: [string, Record<string, unknown>][];
let reply: Record<string, (args: Record<string, unknown>) => unknown>;

const flush = async () => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
  await nextTick();
};

beforeEach(() => {
  setActivePinia(createPinia());
  calls = [];
  reply = {
    qlm_account_get: () => ({ account, hasCredential: true }),
    qlm_packages: () => [],
    qlm_seats_refresh: (a) =>
      (a.rabbets as string[]).map((r) => ({ rabbet: r, seats: { '2': { state: 1, extime: '2026-12-20 00:00:00', utime: 100 } } })),
    qlm_order_create: () => {
      throw 'QLM|403|limited';
    },
  };
  installShell((cmd, args) => {
    calls.push([cmd, args]);
    const f = reply[cmd];
    if (!f) throw `no ${cmd}`;
    return f(args);
  });
  deviceInfo.mockReset();
  deviceInfo.mockImplementation(async (host: { id: string }) => {
    if (host.id === 'b1') return { model: 'p1xyz-2' };
    if (host.id === '127.0.0.3:8000') return { deviceId: 'HW2', model: 'rk3588' };
    throw new Error('timed out');
  });
  useCloudStore().hosts = hosts;
});
afterEach(() => {
  removeShell();
  vi.useRealTimers();
});

describe('the renewal store', () => {
  it('probes, refreshes the seats of boxes with a hardware id and keeps probes', async () => {
    const store = useQlmRenewStore();
    await store.sync();
    expect(calls.filter((c) => c[0] === 'qlm_seats_refresh')).toEqual([['qlm_seats_refresh', { rabbets: ['b1', 'HW2'] }]]);
    expect(store.boxes.map((b) => [b.deviceId, b.seats.length, b.unsynced])).toEqual([
      ['b1', 24, false],
      ['HW2', 12, false],
      ['', 12, true],
    ]);
    expect(store.syncedBoxCount).toBe(2);
    expect(store.stats).toMatchObject({ total: 48, expiring: 2, empty: 46 });
    expect(store.seatOf('b1', 2)?.kind).toBe('expiring');
    expect(store.boxOfHost('nope')).toBeNull();
    // The failed probe is not kept; the two good ones are.
    expect(Object.keys(store.probes)).toEqual(['b1', '127.0.0.3:8000']);
    await store.sync();
    expect(deviceInfo).toHaveBeenCalledTimes(4);
    expect(deviceInfo.mock.calls[0][1]).toEqual({ timeoutMs: 5000 });
  });

  it('drops every probe and syncs again when the configured boxes change, once started', async () => {
    const store = useQlmRenewStore();
    await store.bootstrap();
    expect(deviceInfo).toHaveBeenCalledTimes(3);
    useCloudStore().hosts = [...hosts.slice(0, 2), { ...hosts[2], deviceId: 'HW3' }];
    await flush();
    expect(deviceInfo).toHaveBeenCalledTimes(6);
    expect(calls.filter((c) => c[0] === 'qlm_seats_refresh').at(-1)).toEqual(['qlm_seats_refresh', { rabbets: ['b1', 'HW2', 'HW3'] }]);
    store.stopTimer();
  });

  it('keeps the reports after a failed sync and shows the text', async () => {
    const store = useQlmRenewStore();
    await store.sync();
    reply.qlm_seats_refresh = () => {
      throw 'QLM|NETWORK|curl failed';
    };
    await store.sync();
    expect(store.syncError).toBe('网络不通：请检查网络或代理后重试');
    expect(store.hostSeats).toHaveLength(2);
  });

  it('blocks ordering after a 403 and refuses an empty target list', async () => {
    const store = useQlmRenewStore();
    await store.sync();
    await expect(store.createOrder(['127.0.0.4:8000#1'], 'p1')).rejects.toThrow('QLM|NO_SEAT|请先选择要续费的坑位');
    const before = Date.now();
    await expect(store.createOrder(['b1#2'], 'p1')).rejects.toBe('QLM|403|limited');
    expect(store.blockedUntil).toBeGreaterThanOrEqual(before + 600_000);
    expect(calls.find((c) => c[0] === 'qlm_order_create')?.[1]).toEqual({ targets: [{ rabbet: 'b1', seats: ['2'] }], packageId: 'p1' });
  });

  it('starts once per sign-in, resyncs every 30 minutes and forgets at sign-out', async () => {
    vi.useFakeTimers();
    const user = useUserStore();
    user.setLoginStatus(true);
    const store = useQlmRenewStore();
    await store.bootstrap();
    await store.bootstrap();
    expect(calls.filter((c) => c[0] === 'qlm_account_get')).toHaveLength(1);
    const refreshes = () => calls.filter((c) => c[0] === 'qlm_seats_refresh').length;
    expect(refreshes()).toBe(1);
    await vi.advanceTimersByTimeAsync(1_800_000);
    expect(refreshes()).toBe(2);
    user.setLoginStatus(false);
    await flush();
    expect(store.account).toBeNull();
    expect(store.hostSeats).toEqual([]);
    expect(store.probes).toEqual({});
    await vi.advanceTimersByTimeAsync(1_800_000);
    expect(refreshes()).toBe(2);
    user.setLoginStatus(true);
    await store.bootstrap();
    expect(calls.filter((c) => c[0] === 'qlm_account_get')).toHaveLength(2);
  });
});
