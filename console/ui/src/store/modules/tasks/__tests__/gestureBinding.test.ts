import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { installShell, removeShell } from '../../../../test/fakeShell';
import { useTaskCenterStore } from '../taskCenter';
import { allFinished, attachGestureLoop, continueGestureLoop, deriveGestureTask, dismissGestureLoop, liveGestureTaskId, loadInterruptedGestureLoop, reattachGestureLoop } from '../gestureBinding';
import { gestureLoopHost as host } from '../../gestures/gestureLoopHost';
import { encodePayload, normaliseOptions } from '../../gestures/roundPlan';

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
  setActivePinia(createPinia());
  liveGestureTaskId.value = '';
  Object.assign(host.state, { runId: 'grun_1', useHost: true, phase: 'running', rows: [], message: '' });
});
afterEach(() => {
  removeShell();
  vi.useRealTimers();
});

describe('gesture loop tasks', () => {
  it('follow the loop client: title, target, stage, percent, pause, finish', () => {
    const s = useTaskCenterStore();
    const id = attachGestureLoop(s, { macroName: '点赞', maxRounds: 10 });
    host.state.rows = ['a', 'b', 'c', 'd'].map((m, i) => ({ machine: m, label: m.toUpperCase(), phase: 'running', round: i + 1, fails: 0, nextInMs: i === 1 ? 2500 : 0, lastSample: '', message: '' }));
    deriveGestureTask(s);
    expect(s.find(id)).toMatchObject({ title: '手势循环 · 点赞 ×4 台', target: 'A、B、C 等 4 台', stage: '第 2 轮 · 下次 2.5s', percent: 25, message: '累计 10 轮' });
    host.state.phase = 'paused';
    deriveGestureTask(s);
    expect(s.find(id)).toMatchObject({ status: 'paused', stage: '已暂停' });
    expect(s.isTaskPaused(id)).toBe(true);
    host.state.phase = 'stopped';
    deriveGestureTask(s);
    expect(s.find(id)!.status).toBe('success');
    expect(s.hasTaskControls(id)).toBe(false);
  });

  it('loads an interrupted run and dismisses it', async () => {
    const calls: string[] = [];
    installShell(async (cmd) => {
      calls.push(cmd);
      if (cmd === 'gesture_run_history')
        return [{ id: 'grun_9', gestureName: '刷新', status: 'interrupted', startedAt: 5, optionsJson: '{}', devices: [{ machine: 'm1', hostIp: '127.0.0.2', rounds: 3 }, { machine: 'm2', hostIp: '127.0.0.2', rounds: 4 }] }];
      return null;
    });
    const s = useTaskCenterStore();
    expect(await loadInterruptedGestureLoop(s)).toBe(true);
    const t = s.tasks[0];
    expect(t).toMatchObject({ status: 'interrupted', stage: '已中断（可继续）', message: '上次跑到 7 轮 · 2 台' });
    expect(await loadInterruptedGestureLoop(s)).toBe(true);
    expect(calls.filter((c) => c === 'gesture_run_history')).toHaveLength(1);
    await dismissGestureLoop(s, t.id);
    expect(s.find(t.id)).toMatchObject({ status: 'cancelled', stage: '已结束' });
  });

  it('continues an interrupted run: finished devices left out, rounds count on from the stored ones, the old run closed', async () => {
    const macro = { id: 'g', name: '刷新', source: 'macro' as const, gestures: [{ kind: 'tap' as const, points: [{ nx: 0.5, ny: 0.5, t: 0 }], durationMs: 90 }], gapsMs: [] };
    const calls: { cmd: string; args: Record<string, unknown> }[] = [];
    let dismiss: () => unknown = () => null;
    installShell(async (cmd, args) => {
      calls.push({ cmd, args });
      if (cmd === 'gesture_run_history')
        return [{ id: 'grun_9', gestureName: '刷新', status: 'interrupted', startedAt: 5, optionsJson: encodePayload(macro, normaliseOptions({ maxRounds: 15 }), {}), devices: [{ machine: 'm1', hostIp: '127.0.0.2', rounds: 12 }, { machine: 'm2', hostIp: '127.0.0.3', rounds: 15 }] }];
      if (cmd === 'gesture_run_start') return `grun_${9 + calls.filter((c) => c.cmd === cmd).length}`;
      if (cmd === 'gesture_run_status') return [{ id: host.state.runId, macroName: '刷新', phase: 'stopped', devices: [] }];
      if (cmd === 'gesture_run_dismiss') return dismiss();
      return null;
    });
    const s = useTaskCenterStore();
    await loadInterruptedGestureLoop(s);
    const old = s.tasks[0];
    expect(old.message).toBe('上次跑到 27 轮 · 2 台');
    expect(await continueGestureLoop(s, old.id)).toBe('已续跑（沿用计数）：1 台，从已有轮数接着算');
    const plan = calls.find((c) => c.cmd === 'gesture_run_start')!.args.plan as { payloadJson: string; devices: { machine: string; rounds: unknown[] }[] };
    expect(plan.devices.map((d) => [d.machine, d.rounds.length])).toEqual([['m1', 3]]);
    expect(JSON.parse(plan.payloadJson)).toMatchObject({ baselines: { m1: 12 }, resumedFrom: 'grun_9' });
    expect(calls.map((c) => c.cmd).filter((c) => c.startsWith('gesture_run_') && c !== 'gesture_run_history' && c !== 'gesture_run_status')).toEqual(['gesture_run_start', 'gesture_run_dismiss']);
    // The old run is stored as continued, naming the run that took over.
    expect(calls.find((c) => c.cmd === 'gesture_run_dismiss')!.args).toEqual({ runId: 'grun_9', reason: '已续跑（新批次 grun_10）' });
    expect(s.tasks.find((t) => t.id !== old.id)?.gesture).toMatchObject({ runId: 'grun_10', resumedFrom: 'grun_9', maxRounds: 15 });
    // The interrupted batch itself is listed as stopped, not as a success.
    expect(s.find(old.id)).toMatchObject({ status: 'cancelled', stage: '已续跑' });

    // A dismissal that fails is only logged: the new run stands and is followed.
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await host.clear();
    setActivePinia(createPinia());
    const again = useTaskCenterStore();
    await loadInterruptedGestureLoop(again);
    dismiss = () => Promise.reject(new Error('库忙'));
    expect(await continueGestureLoop(again, again.tasks[0].id)).toBe('已续跑（沿用计数）：1 台，从已有轮数接着算');
    expect(warn).toHaveBeenCalledWith(expect.stringContaining('库忙'));
    expect(again.tasks.find((t) => t.gesture?.runId === 'grun_11')).toBeTruthy();
    expect(host.state.runId).toBe('grun_11');
    warn.mockRestore();
    await host.clear();
  });

  it('leaves out a run that a later run continued, and counts a continued run on from its baselines', async () => {
    const macro = { id: 'g', name: '刷新', source: 'macro' as const, gestures: [{ kind: 'tap' as const, points: [{ nx: 0.5, ny: 0.5, t: 0 }], durationMs: 90 }], gapsMs: [] };
    const options = normaliseOptions({ maxRounds: 30 });
    let history: unknown[] = [];
    installShell(async (cmd) => (cmd === 'gesture_run_history' ? history : null));
    const older = { id: 'grun_9', gestureName: '刷新', status: 'interrupted', startedAt: 5, optionsJson: encodePayload(macro, options, {}), devices: [{ machine: 'm1', hostIp: '127.0.0.2', rounds: 12 }] };
    const later = { id: 'grun_10', gestureName: '刷新', status: 'stopped', startedAt: 6, optionsJson: encodePayload(macro, options, { m1: 12 }, 'grun_9'), devices: [{ machine: 'm1', hostIp: '127.0.0.2', rounds: 30 }] };
    history = [later, older];
    expect(await loadInterruptedGestureLoop(useTaskCenterStore())).toBe(false);

    history = [{ ...later, status: 'interrupted', devices: [{ machine: 'm1', hostIp: '127.0.0.2', rounds: 5 }] }, older];
    const s = useTaskCenterStore();
    expect(await loadInterruptedGestureLoop(s)).toBe(true);
    expect(s.tasks).toHaveLength(1);
    expect(s.tasks[0].gesture).toMatchObject({ runId: 'grun_10', interrupted: { rounds: 17, machines: [{ machine: 'm1', rounds: 17 }] } });

    // Every device already ran its limit: nothing to continue.
    history = [{ ...later, status: 'interrupted', devices: [{ machine: 'm1', hostIp: '127.0.0.2', rounds: 18 }] }];
    setActivePinia(createPinia());
    const done = useTaskCenterStore();
    await loadInterruptedGestureLoop(done);
    await expect(continueGestureLoop(done, done.tasks[0].id)).rejects.toThrow(allFinished(30));
  });

  it("start at the batch's own start, not at this start of the console or page", async () => {
    const macro = { id: 'g', name: '上滑', source: 'macro' as const, gestures: [{ kind: 'swipe' as const, points: [{ nx: 0.5, ny: 0.8, t: 0 }, { nx: 0.5, ny: 0.2, t: 150 }], durationMs: 150 }], gapsMs: [] };
    const payloadJson = encodePayload(macro, normaliseOptions({ maxRounds: 30 }), {});
    const cases: { name: string; startedAt: unknown; startTime: number }[] = [
      { name: 'stored local time', startedAt: '2026-12-18 04:33:32', startTime: new Date(2026, 11, 18, 4, 33, 32).getTime() },
      { name: 'not a time', startedAt: '2026-02-30 04:33:32', startTime: 1_000_000 },
      { name: 'missing', startedAt: undefined, startTime: 1_000_000 },
    ];
    for (const c of cases) {
      setActivePinia(createPinia());
      installShell(async (cmd) =>
        cmd === 'gesture_run_history' ? [{ id: 'grun_7', gestureName: '上滑', status: 'interrupted', startedAt: c.startedAt, optionsJson: payloadJson, devices: [{ machine: 'm1', hostIp: '127.0.0.2', rounds: 8 }] }] : null,
      );
      const s = useTaskCenterStore();
      expect(await reattachGestureLoop(s)).toBe(false);
      expect(s.tasks[0].startTime, c.name).toBe(c.startTime);
      expect(s.tasks[0].gesture?.interrupted?.startedAt, c.name).toBe(c.startTime);
    }

    // A run still under way when the page starts again keeps the console's start of it.
    setActivePinia(createPinia());
    installShell(async (cmd) =>
      cmd === 'gesture_run_status' ? [{ id: 'grun_8', macroName: '上滑', payloadJson, phase: 'running', startedAtMs: 400_000, devices: [{ machine: 'm1', label: '', phase: 'running', round: 2, fails: 0 }] }] : null,
    );
    const s = useTaskCenterStore();
    expect(await reattachGestureLoop(s)).toBe(true);
    expect(s.tasks[0]).toMatchObject({ startTime: 400_000, gesture: { runId: 'grun_8' } });
    host.detach();
  });
});
