import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installShell, removeShell } from '../../../../test/fakeShell';
import { virtualClock } from '../../../../test/virtualClock';
import { setLoopClock } from '../../../../api/box/loopClock';
import { createHostLoop, type StatusEntry } from '../gestureLoopHost';
import { encodePayload, normaliseOptions } from '../roundPlan';
import type { Macro } from '../gestureMacro';

const macro: Macro = { id: 'g1', name: 'hc-swipe', source: 'macro', gestures: [{ kind: 'swipe', points: [{ nx: 0.5, ny: 0.8, t: 0 }, { nx: 0.5, ny: 0.22, t: 420 }], durationMs: 420 }], gapsMs: [] };
const devices = [
  { hostIp: '127.0.0.2', machine: 'a', label: 'A' },
  { hostIp: '127.0.0.3', machine: 'b' },
];

let calls: { cmd: string; args: Record<string, unknown> }[];
let status: StatusEntry;

beforeEach(() => {
  setLoopClock(virtualClock());
  calls = [];
  installShell((cmd, args) => {
    calls.push({ cmd, args });
    if (cmd === 'gesture_run_start') return 'grun_1';
    if (cmd === 'gesture_run_status') return [status];
    if (cmd === 'gesture_run_supply') return (args.items as { rounds: unknown[] }[]).reduce((s, i) => s + i.rounds.length, 0);
    return null;
  });
});
afterEach(() => {
  removeShell();
  setLoopClock(null);
});

const device = (machine: string, phase: string, round: number, remaining: number) => ({ machine, phase, round, remaining, fails: 0, nextInMs: 0 });
const supplied = () => calls.filter((c) => c.cmd === 'gesture_run_supply').map((c) => (c.args.items as { machine: string; rounds: { index?: number }[] }[]).map((i) => [i.machine, i.rounds.length]));

describe('console loop client', () => {
  it('starts with 300 rounds ahead at most, tops up live devices within the limit, counts baselines on the rows', async () => {
    const host = createHostLoop();
    status = { id: 'grun_1', macroName: 'hc-swipe', phase: 'running', devices: [device('a', 'running', 0, 300), device('b', 'running', 0, 300)] };
    await host.start({ devices, macro, options: { maxRounds: 500 }, concurrency: 2, baselines: { b: 40 }, resumedFrom: 'grun_0' });
    const plan = calls.find((c) => c.cmd === 'gesture_run_start')!.args.plan as Record<string, unknown> & { devices: { machine: string; label: string; rounds: unknown[] }[] };
    expect(plan).toMatchObject({ macroName: 'hc-swipe', concurrency: 2, staggerMaxMs: 12000, wakeScreen: true, openApp: '' });
    expect(plan.devices.map((d) => [d.machine, d.label, d.rounds.length])).toEqual([['a', 'A', 300], ['b', 'b', 300]]);
    expect(JSON.parse(plan.payloadJson as string)).toMatchObject({ v: 1, baselines: { b: 40 }, resumedFrom: 'grun_0' });
    expect(host.state.logs[0]).toMatch(/已交给后台宿主（2 台）——关掉页面\/刷新都会继续跑$/);
    expect(host.state.rows.map((r) => r.round)).toEqual([0, 40]);

    // a: 20 left of 300 given, 500 allowed → 200 more; b (baseline 40) may get 160 more; a stopped device gets none.
    status = { ...status, devices: [device('a', 'running', 280, 20), device('b', 'stopped', 100, 10)] };
    await host.sync();
    expect(supplied()).toEqual([[['a', 200]]]);
    expect(host.state.logs.at(-1)).toMatch(/补计划 200 轮（1 台）$/);
    status = { ...status, devices: [device('a', 'running', 480, 20), device('b', 'paused', 100, 10)] };
    await host.sync();
    expect(supplied()).toEqual([[['a', 200]], [['b', 160]]]);
    expect(host.planSummary()).toMatchObject({ macroName: 'hc-swipe', maxRounds: 500, strength: 'std', resumedFrom: 'grun_0' });
    await host.clear();
    expect(calls.at(-1)).toEqual({ cmd: 'gesture_run_remove', args: { runId: 'grun_1' } });
    expect(host.state).toMatchObject({ useHost: false, runId: '', phase: 'idle' });
  });

  it('re-attaches a run counting its baselines, so a continued run is never topped up past its limit', async () => {
    const host = createHostLoop();
    status = {
      id: 'grun_7',
      macroName: 'hc-swipe',
      payloadJson: encodePayload(macro, normaliseOptions({ maxRounds: 30 }), { a: 12 }, 'grun_6'),
      phase: 'running',
      devices: [device('a', 'running', 5, 13)],
    };
    expect(host.reattach(status)).toBe(true);
    expect(host.state.runId).toBe('grun_7');
    expect(host.state.rows[0].round).toBe(17);
    expect(host.state.logs[0]).toMatch(/已重新挂上后台宿主（1 台，第 17 轮起继续补水）$/);
    await host.sync();
    expect(supplied()).toEqual([]);
    expect(host.reattach({ ...status, payloadJson: '{"v":1}' })).toBe(false);
    await host.clear();
  });

  it('feeds many devices that run low together over several syncs, nearest to dry first, before any runs out', async () => {
    const host = createHostLoop();
    const many = Array.from({ length: 200 }, (_, i) => ({ hostIp: '127.0.0.2', machine: `m${i}`, label: `m${i}` }));
    // Every device has 30 rounds left, the last ones a few less; each uses a round every 3 s, a sync comes every 1 s.
    const left = new Map(many.map((d, i) => [d.machine, i >= 190 ? 25 : 30]));
    const entry = (): StatusEntry => ({ id: 'grun_1', macroName: 'hc-swipe', phase: 'running', devices: many.map((d) => device(d.machine, 'running', 0, left.get(d.machine)!)) });
    status = entry();
    await host.start({ devices: many, macro, options: { maxRounds: 0 }, concurrency: 10 });
    const sent = () => calls.filter((c) => c.cmd === 'gesture_run_supply').map((c) => c.args.items as { machine: string; rounds: unknown[] }[]);
    const firstSync = sent()[0];
    const lowestTen = many.slice(190).map((d) => d.machine);
    expect(firstSync.length).toBeGreaterThan(1);
    expect(firstSync.every((i) => lowestTen.includes(i.machine))).toBe(true);
    let lowest = 30;
    let most = 0;
    const fedOnce = new Set<string>();
    for (let second = 1; second <= 120; second += 1) {
      const items = sent().at(-1) ?? [];
      most = Math.max(most, items.reduce((s, i) => s + i.rounds.length, 0));
      for (const i of items) {
        left.set(i.machine, left.get(i.machine)! + i.rounds.length);
        fedOnce.add(i.machine);
      }
      calls.length = 0;
      if (second % 3 === 0) for (const [m, n] of left) left.set(m, n - 1);
      lowest = Math.min(lowest, ...left.values());
      status = entry();
      await host.sync();
    }
    // None came near running dry (the lowest seen is 21 rounds left), every device got a share, none more than
    // 300 ahead, and no sync sent more than 200 rounds.
    expect(lowest).toBeGreaterThan(10);
    expect(fedOnce.size).toBe(200);
    expect(Math.max(...left.values())).toBeLessThanOrEqual(300);
    expect(most).toBe(200);
    await host.clear();
  });

  it('counts only the rounds the console took: a failed or empty top-up is planned again with the same indices', async () => {
    const host = createHostLoop();
    let supply: (items: { rounds: unknown[] }[]) => unknown = () => {
      throw new Error('宿主忙');
    };
    installShell((cmd, args) => {
      calls.push({ cmd, args });
      if (cmd === 'gesture_run_start') return 'grun_1';
      if (cmd === 'gesture_run_status') return [status];
      if (cmd === 'gesture_run_supply') return supply(args.items as { rounds: unknown[] }[]);
      return null;
    });
    const indices = () => calls.filter((c) => c.cmd === 'gesture_run_supply').map((c) => (c.args.items as { rounds: { index: number }[] }[]).map((i) => [i.rounds[0].index, i.rounds.at(-1)!.index]));
    // a: limited to 350, 300 given at start; b: no limit.
    status = { id: 'grun_1', macroName: 'hc-swipe', phase: 'running', devices: [device('a', 'running', 0, 300)] };
    await host.start({ devices: devices.slice(0, 1), macro, options: { maxRounds: 350 }, concurrency: 1 });
    status = { ...status, devices: [device('a', 'running', 280, 20)] };
    await host.sync();
    expect(host.state.logs.at(-1)).toMatch(/补计划失败：宿主忙$/);
    supply = () => 0;
    await host.sync();
    supply = (items) => items.reduce((n, i) => n + i.rounds.length, 0);
    await host.sync();
    await host.sync();
    expect(indices()).toEqual([[[301, 350]], [[301, 350]], [[301, 350]]]);
    await host.clear();

    calls.length = 0;
    supply = () => {
      throw new Error('宿主忙');
    };
    status = { id: 'grun_1', macroName: 'hc-swipe', phase: 'running', devices: [device('b', 'running', 0, 300)] };
    await host.start({ devices: devices.slice(1), macro, options: { maxRounds: 0 }, concurrency: 1 });
    status = { ...status, devices: [device('b', 'running', 280, 20)] };
    await host.sync();
    supply = (items) => items.reduce((n, i) => n + i.rounds.length, 0);
    await host.sync();
    expect(indices()).toEqual([[[301, 500]], [[301, 500]]]);
    await host.clear();
  });

  it('refuses a start without devices or gestures', async () => {
    const host = createHostLoop();
    await expect(host.start({ devices: [], macro, options: {}, concurrency: 1 })).rejects.toThrow('没有可用的目标云机');
    await expect(host.start({ devices, macro: { ...macro, gestures: [] }, options: {}, concurrency: 1 })).rejects.toThrow('没有可用的手势');
  });
});
