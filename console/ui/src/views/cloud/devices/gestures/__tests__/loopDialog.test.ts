import { afterEach, describe, expect, it } from 'vitest';
import { h } from 'vue';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import ElementPlus from 'element-plus';
import { installShell, removeShell } from '../../../../../test/fakeShell';
import { gestureLoopHost as host } from '../../../../../store/modules/gestures/gestureLoopHost';
import { useTaskCenterStore } from '../../../../../store/modules/tasks/taskCenter';
import GestureLoopDialog from '../GestureLoopDialog.vue';
import GestureLoopPlanDrawer from '../../../tasks/GestureLoopPlanDrawer.vue';

let wrappers: VueWrapper[] = [];
afterEach(async () => {
  for (const w of wrappers) w.unmount();
  wrappers = [];
  await host.clear();
  removeShell();
  document.body.innerHTML = '';
});

async function settle() {
  for (let i = 0; i < 5; i += 1) await flushPromises();
}

const targets = [
  { name: 'T1', hostIp: '127.0.0.2' },
  { name: 'T2', hostIp: '127.0.0.3' },
];

describe('gesture loop dialog and plan drawer', () => {
  it('starts a console loop for the selected targets and follows it as a task whose drawer shows the plan', async () => {
    const calls: [string, Record<string, unknown>][] = [];
    installShell((cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === 'rpa_gesture_list') return [];
      if (cmd === 'gesture_run_start') return 'grun_1';
      if (cmd === 'gesture_run_status') return [{ id: 'grun_1', macroName: '上滑（刷视频）', phase: 'running', devices: targets.map((t) => ({ machine: t.name, phase: 'running', round: 1, remaining: 29, fails: 0, nextInMs: 2000 })) }];
      return 1;
    });
    const pinia = createPinia();
    setActivePinia(pinia);
    const w = mount({ render: () => h('div', [h(GestureLoopDialog, { modelValue: true, targets })]) }, { global: { plugins: [pinia, ElementPlus], stubs: { ElTable: true, ElTableColumn: true } }, attachTo: document.body });
    wrappers.push(w);
    await settle();
    const text = () => document.body.textContent ?? '';
    expect(text()).toContain('已选 2 / 2 台');
    expect(text()).toContain('我的手势（0）');
    expect(text()).toContain('将执行：上滑（刷视频） · 每台 6~12 秒一次 · 30 轮 · 2 台');
    expect(text()).toContain('com.ss.android.ugc.aweme');
    (document.body.querySelector('[data-test=gld-start]') as HTMLElement).click();
    await settle();
    const plan = calls.find((c) => c[0] === 'gesture_run_start')![1].plan as { concurrency: number; openApp: string; devices: { machine: string }[] };
    expect(plan).toMatchObject({ concurrency: 2, openApp: 'com.ss.android.ugc.aweme' });
    expect(plan.devices.map((d) => d.machine)).toEqual(['T1', 'T2']);
    expect(document.body.querySelector('[data-test=gld-runner-tag]')?.textContent).toBe('后台宿主（关页面也继续跑）');
    expect(text()).toContain('运行中：目标设备、手势与节奏都已锁定');
    const store = useTaskCenterStore();
    const task = store.tasks.find((t) => t.type === 'gesture-loop')!;
    expect(task.gesture?.runId).toBe('grun_1');

    // The task's drawer shows the run's plan and counts.
    store.openGestureDrawer(task.id);
    const d = mount({ render: () => h('div', [h(GestureLoopPlanDrawer)]) }, { global: { plugins: [pinia, ElementPlus], stubs: { ElTable: true, ElTableColumn: true } }, attachTo: document.body });
    wrappers.push(d);
    await settle();
    expect(text()).toContain('手势循环 · 上滑（刷视频） ×2 台');
    expect(text()).toContain('计划：间隔 6~12s · 上限 30 轮 · 标准抖动 · 偶发长停顿');
    expect(text()).toContain('已跑 1 / 30 轮/台');
    expect(text()).toContain('累计 2 轮 · 2 台');

  });
});
