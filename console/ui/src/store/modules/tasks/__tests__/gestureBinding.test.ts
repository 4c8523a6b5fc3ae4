import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { installShell, removeShell } from '../../../../test/fakeShell';
import { useTaskCenterStore } from '../taskCenter';
import { attachGestureLoop, deriveGestureTask, dismissGestureLoop, liveGestureTaskId, loadInterruptedGestureLoop } from '../gestureBinding';
import { gestureLoopHost as host } from '../../gestures/gestureLoopHost';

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
    expect(s.find(t.id)).toMatchObject({ status: 'success', stage: '已结束' });
  });
});
