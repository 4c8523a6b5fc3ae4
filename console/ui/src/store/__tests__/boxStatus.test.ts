import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { useBoxStatusStore } from '../modules/boxStatus';
import { useCloudStore } from '../modules/cloud';
import { backoffEntries, markBoxOnline, resetBoxHealth } from '../../api/box/health';
import { installShell, removeShell } from '../../test/fakeShell';

const boxes = [
  { id: 'up', name: 'up', ip: '127.0.0.30', port: 8000, deviceId: 'up' },
  { id: 'down', name: 'down', ip: '127.0.0.31', port: 8000, deviceId: 'down' },
];

function console_() {
  const probes: string[] = [];
  let release: () => void = () => {};
  const gate = new Promise<void>((r) => (release = r));
  installShell(async (cmd, args) => {
    if (cmd === 'list_hosts') return boxes;
    if (cmd !== 'proxy_http') return null;
    const r = args.request as { baseUrl: string; path: string };
    probes.push(r.baseUrl.endsWith('.31:8000') ? 'down' : 'up');
    await gate;
    if (r.baseUrl.endsWith('.31:8000')) throw 'connection refused';
    return { status: 404, text: 'no' };
  });
  return { probes, release };
}

beforeEach(() => {
  vi.useFakeTimers({ now: 5_000_000 });
  resetBoxHealth();
  localStorage.clear();
  setActivePinia(createPinia());
});
afterEach(() => {
  useBoxStatusStore().stop();
  removeShell();
  vi.useRealTimers();
});

describe('box monitor', () => {
  it('probes every box at start and each minute; joins probes; skips boxes that answered recently', async () => {
    const { probes, release } = console_();
    const status = useBoxStatusStore();
    await status.start();
    const joined = status.probeNow(boxes[1]);
    expect(status.isChecking('down')).toBe(true);
    release();
    expect(await joined).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(probes.sort()).toEqual(['down', 'up']);
    expect([status.statusOf('up'), status.statusOf('down'), status.statusOf('nope')]).toEqual(['online', 'offline', 'unknown']);
    expect(backoffEntries.get('down')).toMatchObject({ count: 1, error: '盒子连接失败，请检查电源与网络后重试' });
    expect(status.isFreshOffline('down')).toBe(true);
    expect(await status.ensureUsable(boxes[1])).toBe(false);
    probes.length = 0;
    await vi.advanceTimersByTimeAsync(59000);
    markBoxOnline('up');
    await vi.advanceTimersByTimeAsync(1000);
    expect(probes).toEqual(['down']);
  });

  it('a changed box list prunes the records and probes again', async () => {
    const { probes, release } = console_();
    release();
    const status = useBoxStatusStore();
    await status.start();
    await vi.advanceTimersByTimeAsync(0);
    const cloud = useCloudStore();
    await cloud.replaceHosts([boxes[0]]);
    await vi.advanceTimersByTimeAsync(0);
    expect(status.snapshotOf('down')).toBeNull();
    expect(probes.filter((p) => p === 'up')).toHaveLength(1);
  });
});
