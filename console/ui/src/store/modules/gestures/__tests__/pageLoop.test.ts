// @vitest-environment node
// The page-side loop against the simulator's automation agents on loopback, with a clock the test drives.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { setAgentTransport } from '../../../../api/agent/agentClient';
import { setLoopClock } from '../../../../api/box/loopClock';
import { DeviceLoopRunner } from '../deviceLoopRunner';
import { createLocalLoop } from '../gestureLoopLocal';
import { startSim, type AgentCall } from '../../../../test/simAgent';
import { virtualClock, type VirtualClock } from '../../../../test/virtualClock';
import type { Macro } from '../gestureMacro';

const macro: Macro = {
  id: 'g1',
  name: 'hc-swipe',
  source: 'macro',
  gestures: [
    { kind: 'swipe', points: [{ nx: 0.5, ny: 0.8, t: 0 }, { nx: 0.5, ny: 0.22, t: 420 }], durationMs: 420 },
    { kind: 'tap', points: [{ nx: 0.25, ny: 0.5, t: 0 }], durationMs: 90 },
  ],
  gapsMs: [[1000, 1000]],
};
const steady = { human: false, intervalMs: [3000, 3000] as [number, number], longPause: false, maxRounds: 2, wakeScreen: true, openApp: 'com.ss.android.ugc.aweme' };

let sim: Awaited<ReturnType<typeof startSim>>;
let box: Awaited<ReturnType<Awaited<ReturnType<typeof startSim>>['box']>>;
let clock: VirtualClock;
let sentAt: { path: string; device: string; at: number }[] = [];

beforeAll(async () => {
  sim = await startSim();
  box = await sim.box([
    { name: 'p1', screen: '720x1280' },
    { name: 'p2', screen: '1080x2400', override: '720x1280', screenOn: false },
    { name: 'p3', screen: '1080x1920' },
    { name: 'p4', screen: '1080x1920' },
    { name: 'land', screen: '1920x1080' },
    { name: 'path', screen: '720x1280' },
  ]);
  // Every request with the loop clock's time, to check the rhythm in loop time.
  setAgentTransport((url, init) => {
    sentAt.push({ path: new URL(url).pathname, device: JSON.parse(String(init.body ?? '{}')).name, at: clock.now() });
    return fetch(url, init);
  });
}, 60000);

afterAll(async () => {
  setAgentTransport(null);
  setLoopClock(null);
  await sim?.stop();
});

beforeEach(async () => {
  clock = virtualClock();
  setLoopClock(clock);
  await box.clearCalls();
  sentAt = [];
});

const shape = (c: AgentCall) => {
  const body = JSON.parse(c.body);
  delete body.name;
  return `${c.path.slice(5)} ${JSON.stringify(body)}`;
};
const of = async (device: string) => (await box.calls()).filter((c) => c.device === device);

describe('page-side loop', () => {
  it('prepares a device (wake, app in front) and plays rounds of the stored macro in its override size', async () => {
    const runner = new DeviceLoopRunner();
    await runner.start({ hostIp: box.ip, machine: 'p2', label: 'P2', macro, options: steady });
    expect(runner.view).toMatchObject({ phase: 'stopped', round: 2, message: '已停止（跑完 2 轮）', fails: 0 });
    const calls = (await of('p2')).map(shape);
    expect(calls).toEqual([
      'check {}',
      'connect {}',
      'is_screen_on {}',
      'dump_ui {}',
      'shell {"cmd":"wm size","timeout":10}',
      'is_screen_on {}',
      'key {"code":26}',
      'is_screen_on {}',
      'open_app {"pkg":"com.ss.android.ugc.aweme"}',
      'shell {"cmd":"dumpsys activity activities | grep -m1 topResumedActivity","timeout":10}',
      ...Array(2).fill(['swipe {"x1":360,"y1":1024,"x2":360,"y2":282,"duration":430}', 'click {"x":180,"y":640}']).flat(),
    ]);
    const logs = runner.view.logs.join('\n');
    for (const text of ['UI 树可用（选择器节点可用）', '物理坐标空间 720×1280', '已唤醒', '已打开应用 com.ss.android.ugc.aweme', '开跑：hc-swipe · 间隔 3~3s · 标准 抖动 · 上限 2 轮']) expect(logs).toContain(text);
    // The click waits the recorded pause after the swipe; rounds start 3 s apart.
    const at = (path: string) => sentAt.filter((c) => c.path === path).map((c) => c.at);
    const [swipes, clicks] = [at('/rpa/swipe'), at('/rpa/click')];
    expect(clicks[0] - swipes[0]).toBeGreaterThanOrEqual(1000);
    expect(swipes[1] - swipes[0]).toBeGreaterThanOrEqual(3000);
  });

  it('refuses a landscape device before any gesture, plays curved paths point by point, trials one gesture', async () => {
    const runner = new DeviceLoopRunner();
    await runner.start({ hostIp: box.ip, machine: 'land', macro, options: steady });
    expect(runner.view.phase).toBe('failed');
    expect(runner.view.message).toBe('循环中断：设备处于横屏（1920×1080），手势坐标按竖屏录制，暂不支持');
    expect((await of('land')).map((c) => c.path)).not.toContain('/rpa/swipe');

    const curved: Macro = { ...macro, gestures: [{ kind: 'path', points: [0, 1, 2, 3, 4].map((i) => ({ nx: 0.2 + i * 0.1, ny: 0.5 + (i % 2) * 0.1, t: i * 100 })), durationMs: 400 }], gapsMs: [] };
    await runner.start({ hostIp: box.ip, machine: 'path', macro: curved, options: { ...steady, maxRounds: 1, openApp: '' } });
    const touches = (await of('path')).filter((c) => c.path === '/rpa/touch').map((c) => JSON.parse(c.body).action);
    expect(touches).toEqual(['down', 'move', 'move', 'move', 'move', 'up']);

    await box.clearCalls();
    const r = await new DeviceLoopRunner().trial({ hostIp: box.ip, machine: 'p1', macro, options: steady });
    expect(r.from).toEqual({ x: 360, y: 1024 });
    expect((await of('p1')).map((c) => c.path.slice(5))).toEqual(['check', 'connect', 'is_screen_on', 'dump_ui', 'shell', 'swipe']);
  });

  it('runs many devices with a worker limit; pause holds new gestures until resume; stop ends every row', async () => {
    const loop = createLocalLoop();
    await loop.start({ devices: ['p1', 'p3'].map((m) => ({ hostIp: box.ip, machine: m })), macro, options: { ...steady, openApp: '' }, concurrency: 2, staggerMaxMs: 1 });
    expect(loop.view).toMatchObject({ phase: 'stopped', message: '已结束：2 台 · 共 4 轮', done: 2 });
    expect(loop.view.logs[0]).toMatch(/^\d\d:\d\d:\d\d 开跑：2 台 · 并发 2 · 手势「hc-swipe」$/);

    await box.clearCalls();
    const gestures = async () => (await box.calls()).filter((c) => c.path === '/rpa/swipe' || c.path === '/rpa/click').length;
    const done = loop.start({ devices: ['p3', 'p4'].map((m) => ({ hostIp: box.ip, machine: m })), macro, options: { ...steady, maxRounds: 30, openApp: '' }, concurrency: 2, staggerMaxMs: 1 });
    await clock.sleep(10000);
    loop.pause();
    await clock.sleep(400);
    const held = await gestures();
    await clock.sleep(30000);
    expect(await gestures()).toBe(held);
    expect(loop.view.phase).toBe('paused');
    loop.resume();
    await clock.sleep(8000);
    expect(await gestures()).toBeGreaterThan(held);
    await loop.stop();
    await done;
    expect(loop.view.phase).toBe('stopped');
    expect(loop.view.rows.map((r) => r.phase)).toEqual(['stopped', 'stopped']);
    const after = await gestures();
    await clock.sleep(10000);
    expect(await gestures()).toBe(after);

    // One at a time: stopped while the first runs, the second never starts and ends stopped with the batch.
    const one = loop.start({ devices: ['p3', 'p4'].map((m) => ({ hostIp: box.ip, machine: m })), macro, options: { ...steady, maxRounds: 30, openApp: '' }, concurrency: 1, staggerMaxMs: 1 });
    await clock.sleep(10000);
    expect(loop.view.rows[1].phase).toBe('queued');
    await loop.stop();
    await one;
    expect(loop.view).toMatchObject({ phase: 'stopped', done: 2 });
    expect(loop.view.rows.map((r) => r.phase)).toEqual(['stopped', 'stopped']);
  });
});
