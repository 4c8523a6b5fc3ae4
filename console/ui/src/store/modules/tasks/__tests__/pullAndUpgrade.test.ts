import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { installShell, removeShell } from '../../../../test/fakeShell';
import { useTaskCenterStore } from '../taskCenter';
import { PullProgress, pullImage, submitBoxUpgrade, upgradeFramePercent, upgradeFrameStage, type UpgradeResult } from '../pullAndUpgrade';

const box = (n: number) => ({ id: `b${n}`, name: `box${n}`, ip: `127.0.0.${n}`, port: 8000 });
type Channel = { onmessage: (m: unknown) => void };

// A console relay: event streams play the frames the test gives per path and box; /info answers per box.
function relay(streams: (ip: string, path: string) => { frames: string[]; fail?: string; gate?: Promise<void> }, info: (ip: string) => unknown) {
  const calls: string[] = [];
  installShell(async (cmd, args) => {
    const r = args.request as { baseUrl: string; path: string };
    const ip = r.baseUrl.replace(/^http:\/\//, '').split(':')[0];
    calls.push(`${cmd} ${ip} ${r.path}`);
    if (cmd === 'proxy_sse') {
      const s = streams(ip, r.path);
      for (const f of s.frames) (args.onFrame as Channel).onmessage(f);
      if (s.gate) await s.gate;
      if (s.fail) throw s.fail;
      return null;
    }
    if (cmd === 'proxy_http' && r.path === '/info') {
      const v = info(ip);
      if (typeof v === 'string') throw v;
      return { status: 200, contentType: 'application/json', text: JSON.stringify({ code: 200, data: v }) };
    }
    return null;
  });
  return calls;
}

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
  setActivePinia(createPinia());
});
afterEach(() => {
  removeShell();
  vi.useRealTimers();
});

describe('image pulls', () => {
  it('sums layers, keeps the largest totals, and turns to import on extracting', () => {
    const p = new PullProgress();
    expect(p.onFrame({ id: 'a', progressDetail: { current: 10, total: 100 } })).toEqual({ percent: 10, stage: '下载中' });
    expect(p.onFrame({ id: 'b', progressDetail: { current: 0, total: 300 } })).toEqual({ percent: 3, stage: '下载中' });
    expect(p.onFrame({ id: 'a', progressDetail: { current: 20, total: 80 } })).toEqual({ percent: 5, stage: '下载中' });
    expect(p.onFrame({ id: 'a', status: 'Extracting' })).toEqual({ stage: '解压导入' });
  });

  it('shares a running pull by box and URL: the same image for another box is its own task', async () => {
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    relay(() => ({ frames: ['data: {"id":"a","progressDetail":{"current":1,"total":4}}'], gate }), () => ({}));
    const s = useTaskCenterStore();
    const first = pullImage(s, 'reg/x:13', box(1));
    expect(pullImage(s, 'reg/x:13', box(1))).toBe(first);
    const other = pullImage(s, 'reg/x:13', box(2));
    expect(other).not.toBe(first);
    expect(s.tasks.map((t) => [t.title, t.hostId])).toEqual([['拉取镜像 13', 'b2'], ['拉取镜像 13', 'b1']]);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.tasks[1].percent).toBe(25);
    release();
    await Promise.all([first, other]);
    expect(s.tasks.map((t) => [t.status, t.percent, t.stage])).toEqual([['success', 100, '完成'], ['success', 100, '完成']]);
  });

  it('fails the pull task with the frame text', async () => {
    relay(() => ({ frames: ['event: error\ndata: {"msg":"manifest unknown https://u:p@reg.local:5000/x?t=1#f"}'] }), () => ({}));
    const s = useTaskCenterStore();
    await expect(pullImage(s, 'reg/y:1', box(1))).rejects.toThrow('manifest unknown');
    expect(s.tasks[0].status).toBe('failed');
  });
});

describe('box upgrades', () => {
  it('reads stages and percents from frames', () => {
    expect(upgradeFrameStage({ stage: 'Downloading' })).toBe('下载固件');
    expect(upgradeFrameStage({ msg: ' 正在安装 ', stage: 'install' })).toBe('正在安装');
    expect(upgradeFrameStage({ stage: 'odd' })).toBe('odd');
    expect(upgradeFramePercent({ progress: '45%' }, 10)).toBe(45);
    expect(upgradeFramePercent({ progress: 120 }, 10)).toBe(99);
    expect(upgradeFramePercent({ current: 1, total: 4 }, 30)).toBe(30);
    expect(upgradeFramePercent({}, 30)).toBeNull();
  });

  it('one raises its version, one is cut and stays down past the limit: 待确认', async () => {
    const version = { '127.0.0.1': 100 } as Record<string, number>;
    relay(
      (ip) =>
        ip === '127.0.0.1'
          ? { frames: ['data: {"progress":50,"message":"升级中"}', 'data: [done]'] }
          : { frames: ['data: {"progress":10,"stage":"download"}'], fail: 'connection reset by peer' },
      (ip) => {
        if (ip === '127.0.0.2') return 'connection refused';
        version[ip] = 101;
        return { currentVersion: version[ip], latestVersion: 101 };
      },
    );
    const s = useTaskCenterStore();
    const toasts: string[] = [];
    let result: UpgradeResult | null = null;
    const task = submitBoxUpgrade(
      s,
      {
        boxes: [
          { host: box(1), name: 'box1', currentVersion: 100, latestVersion: 101 },
          { host: box(2), name: 'box2', currentVersion: 100, latestVersion: 101 },
          { host: box(2), name: 'again', currentVersion: 100, latestVersion: 101 },
        ],
        onResult: (r) => (result = r),
      },
      (_k, text) => toasts.push(text),
    )!;
    expect(task.title).toBe('升级 SDK ×2');
    expect(task.target).toBe('SDK 101');
    await vi.advanceTimersByTimeAsync(61000);
    expect(s.find(task.id)!.rows!.map((r) => [r.status, r.stage, r.note ?? r.result])).toEqual([
      ['success', '完成', 'SDK 101'],
      ['needs-review', '待确认', '升级过程中连接中断，盒子可能正在重启，请稍后刷新版本'],
    ]);
    expect(s.find(task.id)!.status).toBe('needs-review');
    expect(toasts).toEqual(['SDK 升级：成功 1 · 失败 0 · 待确认 1']);
    expect(result!.succeeded).toEqual([{ name: 'box1', version: '101' }]);
  });

  it('a normal end with the version unchanged fails with both versions', async () => {
    relay(() => ({ frames: ['data: [done]'] }), () => ({ currentVersion: 100, latestVersion: 102 }));
    const s = useTaskCenterStore();
    const task = submitBoxUpgrade(s, { boxes: [{ host: box(3), name: 'box3', currentVersion: 100, latestVersion: 102 }], verifyTimeoutMs: 6000 })!;
    expect(task.title).toBe('升级 SDK · box3（100 → 102）');
    await vi.advanceTimersByTimeAsync(7000);
    expect(s.find(task.id)!.rows![0].note).toBe('升级流已结束，但版本未变化（当前 100，最新 102）');
    expect(submitBoxUpgrade(s, { boxes: [] })).toBeUndefined();
  });
});
