import { afterEach, describe, expect, it, vi } from 'vitest';
import { installShell, removeShell } from '../../../../test/fakeShell';
import { downloadScreenshotNotice, fetchDeviceScreenshot, getInstanceApi, instanceSupports, isV3Type } from '../index';
import { nextScreenshotWait, startScreenshotPoll } from '../screenshotPoll';
import { SCREENSHOTS_IN_FLIGHT, gatedScreenshot } from '../screenshotGate';

afterEach(() => {
  removeShell();
  vi.useRealTimers();
});

describe('adapter choice and capabilities', () => {
  it.each([
    ['V3', 'V3'],
    ['V2', 'V2'],
    ['V1', 'V2'],
    ['', 'V2'],
    [undefined, 'V2'],
    ['v3', 'V2'],
  ])('%s → %s', (type, family) => {
    expect(getInstanceApi(type).deviceType).toBe(family);
    expect(isV3Type(type)).toBe(family === 'V3');
  });

  it('lists each family in table order', () => {
    expect(getInstanceApi('V3').capabilities).toEqual(['sms', 'contact', 'call', 'proxy', 'cert', 'screenshot', 'audio', 'language', 'fakeApp']);
    expect(getInstanceApi('V2').capabilities).toEqual(['sms', 'contact', 'proxy', 'cert', 'screenshot', 'audio', 'language', 'location', 'appSim', 'customProfile']);
    expect(instanceSupports('V3', 'call')).toBe(true);
    expect(instanceSupports('V2', 'call')).toBe(false);
    expect(instanceSupports('V3', 'location')).toBe(false);
    expect(instanceSupports('', 'screenshot')).toBe(true);
  });

  it('carries the operations of its family under the shared names', async () => {
    const v3 = getInstanceApi('V3');
    const v2 = getInstanceApi('V1');
    for (const op of ['injectSms', 'addContacts', 'simulateCallLog', 'simulateAppInfo', 'setS5Proxy', 'uploadGoogleCert', 'getFakeApps', 'setCustomProfile'])
      expect([typeof (v3 as unknown as Record<string, unknown>)[op], typeof (v2 as unknown as Record<string, unknown>)[op]]).toEqual(['function', 'function']);
    expect(['randomDevice' in v3, 'randomDevice' in v2, 'setCustomDevice' in v3, 'queryRandomTask' in v2]).toEqual([false, true, false, true]);
    await expect(v2.simulateCallLog('127.0.0.7', 30101, '1')).rejects.toThrow('V2 云机不支持模拟来电（QLMOS 无对应接口）');
  });
});

describe('screenshot fetch and download', () => {
  const jpeg = { status: 200, contentType: 'image/jpeg', bytesB64: btoa('\xff\xd8\xff\xe0jpeg') };

  it('asks the relay for the snap path with caching off and a 6 s time-out', async () => {
    const { invoke } = installShell(() => jpeg);
    const shot = await fetchDeviceScreenshot('127.0.0.7', '30001');
    expect(shot.blob?.size).toBe(8);
    const request = (invoke.mock.calls[0][1] as Record<string, unknown>).request as Record<string, unknown>;
    expect(request).toMatchObject({ baseUrl: 'http://127.0.0.7:30001', method: 'GET', path: '/task=snap&level=2', timeoutMs: 6000 });
  });

  it.each([
    ['HTTP failure', () => ({ status: 500, text: 'busy' }), 'HTTP 500'],
    ['send failure', () => Promise.reject('connection refused'), '盒子连接失败'],
  ])('never throws: %s', async (_n, reply, error) => {
    installShell(reply);
    const shot = await fetchDeviceScreenshot('127.0.0.7', 30001, 3);
    expect(shot.blob).toBeNull();
    expect(shot.error).toContain(error);
  });

  it('download names the file after the instance, refuses empty pictures and missing API ports', async () => {
    const clicks: string[] = [];
    URL.createObjectURL = vi.fn(() => 'blob:x');
    URL.revokeObjectURL = vi.fn();
    const shell = installShell(() => jpeg);
    // The desktop layer saves the download and says how it ended.
    const ends = (e: Record<string, unknown>) => vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicks.push(this.download);
      shell.fire('download-ended', { url: 'blob:x', name: this.download, ...e });
    });
    ends({ ok: true, path: '/home/u/Downloads/p1-screenshot.jpg' });
    expect(await downloadScreenshotNotice({ hostIp: '127.0.0.7', apiPort: '30001', name: 'p1' })).toEqual({ ok: true, text: '截图已保存到 /home/u/Downloads/p1-screenshot.jpg' });
    expect(clicks).toEqual(['p1-screenshot.jpg']);
    ends({ ok: false, error: 'Could not create the download folder /root/f/Downloads: Not a directory' });
    expect(await downloadScreenshotNotice({ hostIp: '127.0.0.7', apiPort: '30001', name: 'p1' })).toEqual({
      ok: false,
      text: '截图保存失败：Could not create the download folder /root/f/Downloads: Not a directory',
    });
    installShell(() => ({ status: 200, contentType: 'image/jpeg', text: '' }));
    expect(await downloadScreenshotNotice({ hostIp: '127.0.0.7', apiPort: '30001', name: 'p1' })).toEqual({ ok: false, text: '截图失败' });
    installShell(() => ({ status: 404, text: '' }));
    expect(await downloadScreenshotNotice({ hostIp: '127.0.0.7', apiPort: '30001', name: 'p1' })).toEqual({ ok: false, text: 'HTTP 404' });
    expect(await downloadScreenshotNotice({ hostIp: '127.0.0.7', apiPort: '', name: 'p1' })).toEqual({ ok: false, text: '该云机暂无 API 端口，无法截图' });
  });

  it('in a plain browser says only that the picture was downloaded', async () => {
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => {});
    URL.createObjectURL = vi.fn(() => 'blob:x');
    URL.revokeObjectURL = vi.fn();
    vi.stubGlobal('fetch', vi.fn(async () => new Response(new Blob(['jpeg'], { type: 'image/jpeg' }), { status: 200 })));
    try {
      expect(await downloadScreenshotNotice({ hostIp: '127.0.0.7', apiPort: '30001', name: 'p1' })).toEqual({ ok: true, text: '截图已下载' });
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe('screenshot polling', () => {
  it('waits the period, then 4, 8, 16 and 30 s after failures, and the period again after a picture', () => {
    expect([0, 1, 2, 3, 4, 5].map((f) => nextScreenshotWait(2000, f))).toEqual([2000, 4000, 8000, 16000, 30000, 30000]);
    expect(nextScreenshotWait(5000, 3)).toBe(30000);
  });

  it('runs rounds on the clock, skips fetching while hidden and drops a stale answer', async () => {
    vi.useFakeTimers();
    const at: number[] = [];
    let answer: { blob: Blob | null; error?: string } = { blob: null, error: 'HTTP 500' };
    let visible = true;
    const failures: [string, number][] = [];
    const pictures: Blob[] = [];
    const poll = startScreenshotPoll({
      pollInterval: 2000,
      visible: () => visible,
      fetch: async () => {
        at.push(Date.now());
        return answer;
      },
      onPicture: (b) => pictures.push(b),
      onFailure: (e, n) => failures.push([e, n]),
    });
    const t0 = Date.now();
    await vi.advanceTimersByTimeAsync(4000 + 8000 + 16000 + 30000);
    expect(at.map((t) => t - t0)).toEqual([0, 4000, 12000, 28000, 58000]);
    expect(failures.at(-1)).toEqual(['HTTP 500', 5]);
    answer = { blob: new Blob(['x']) };
    await vi.advanceTimersByTimeAsync(30000);
    expect(pictures).toHaveLength(1);
    visible = false;
    await vi.advanceTimersByTimeAsync(10000);
    expect(at).toHaveLength(6);
    visible = true;
    await vi.advanceTimersByTimeAsync(2000);
    expect(at).toHaveLength(7);
    poll.stop();
    await vi.advanceTimersByTimeAsync(60000);
    expect(at).toHaveLength(7);
    expect(pictures).toHaveLength(2);
  });

  it('wakes a waiting round at once, never one in flight, and never after stop', async () => {
    vi.useFakeTimers();
    const at: number[] = [];
    let release: (() => void) | null = null;
    const poll = startScreenshotPoll({
      pollInterval: 2000,
      visible: () => true,
      fetch: () => {
        at.push(Date.now());
        return new Promise((go) => (release = () => go({ blob: new Blob(['x']) })));
      },
      onPicture: () => {},
      onFailure: () => {},
    });
    const t0 = Date.now();
    poll.wake(); // the first round is still in flight
    expect(at).toHaveLength(1);
    release!();
    await vi.advanceTimersByTimeAsync(500);
    poll.wake();
    expect(at.map((t) => t - t0)).toEqual([0, 500]);
    release!();
    poll.stop();
    poll.wake();
    await vi.advanceTimersByTimeAsync(10000);
    expect(at).toHaveLength(2);
  });

  it('keeps at most a bounded number of screenshots in flight, in order of asking', async () => {
    const started: number[] = [];
    const done: (() => void)[] = [];
    const all = Array.from({ length: SCREENSHOTS_IN_FLIGHT + 3 }, (_, i) =>
      gatedScreenshot(() => {
        started.push(i);
        return new Promise<number>((go) => done.push(() => go(i)));
      }),
    );
    await Promise.resolve();
    expect(started).toHaveLength(SCREENSHOTS_IN_FLIGHT);
    done[0]();
    done[1]();
    await vi.waitFor(() => expect(started).toHaveLength(SCREENSHOTS_IN_FLIGHT + 2));
    expect(started).toEqual([...Array(SCREENSHOTS_IN_FLIGHT + 2).keys()]);
    for (let i = 2; i < all.length; i += 1) {
      await vi.waitFor(() => expect(done.length).toBeGreaterThan(i));
      done[i]();
    }
    expect(await Promise.all(all)).toEqual([...all.keys()]);
    // the slots are all free again
    const again = await gatedScreenshot(async () => 'free');
    expect(again).toBe('free');
  });
});
