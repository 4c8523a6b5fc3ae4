import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { defineComponent, h, type PropType, type VNode } from 'vue';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia, type Pinia } from 'pinia';
import ElementPlus from 'element-plus';
import { installShell, removeShell } from '../../../../test/fakeShell';
import { gestureLoopHost as host } from '../../../../store/modules/gestures/gestureLoopHost';
import { encodePayload, normaliseOptions } from '../../../../store/modules/gestures/roundPlan';
import { useTaskCenterStore } from '../../../../store/modules/tasks/taskCenter';
import { attachGestureLoop, deriveGestureTask, dismissGestureLoop, liveGestureTaskId, loadInterruptedGestureLoop } from '../../../../store/modules/tasks/gestureBinding';
import GestureLoopPlanDrawer from '../GestureLoopPlanDrawer.vue';

const macro = { id: 'g', name: '上滑', source: 'macro' as const, gestures: [{ kind: 'swipe' as const, points: [{ nx: 0.5, ny: 0.8, t: 0 }, { nx: 0.5, ny: 0.2, t: 420 }], durationMs: 420 }], gapsMs: [] };
const payload = (resumedFrom?: string) => encodePayload(macro, normaliseOptions({ maxRounds: 30, intervalMs: [3000, 3000] }), {}, resumedFrom);
const PLAN = '计划：间隔 3~3s · 上限 30 轮 · 标准抖动 · 偶发长停顿';

let pinia: Pinia;
let wrapper: VueWrapper | null = null;
beforeEach(() => {
  pinia = createPinia();
  setActivePinia(pinia);
  liveGestureTaskId.value = '';
});
afterEach(async () => {
  wrapper?.unmount();
  wrapper = null;
  await host.clear();
  removeShell();
  document.body.innerHTML = '';
});

// The table as plain rows: each column's cell slot (or its prop) for each row.
type Cell = (scope: { row: Record<string, unknown> }) => VNode[];
const PlainTable = defineComponent({
  props: { data: { type: Array as PropType<Record<string, unknown>[]>, default: () => [] } },
  setup(props, { slots, attrs }) {
    return () => {
      const columns = (slots.default?.() ?? []).filter((c) => typeof c.type === 'object');
      const cell = (c: VNode, row: Record<string, unknown>) => {
        const slot = (c.children as { default?: Cell } | null)?.default;
        return h('td', slot ? slot({ row }) : String(row[(c.props as { prop: string }).prop] ?? ''));
      };
      return h('table', { 'data-test': attrs['data-test'] }, props.data.map((row) => h('tr', columns.map((c) => cell(c, row)))));
    };
  },
});

async function openDrawer(id: string) {
  useTaskCenterStore().openGestureDrawer(id);
  const stubs = { ElTable: PlainTable, ElTableColumn: true };
  wrapper = mount({ render: () => h('div', [h(GestureLoopPlanDrawer)]) }, { global: { plugins: [pinia, ElementPlus], stubs }, attachTo: document.body });
  for (let i = 0; i < 5; i += 1) await flushPromises();
  const drawer = () => document.body.querySelector('[data-test=gesture-plan-drawer]')!;
  return {
    title: () => drawer().querySelector('.el-drawer__title')?.textContent?.trim(),
    text: (test: string) => drawer().querySelector(`[data-test=${test}]`)?.textContent?.trim(),
    counts: () => [...drawer().querySelectorAll('[data-test=gpd-counts] span')].map((e) => e.textContent?.trim()),
    rows: () => [...drawer().querySelectorAll('[data-test=gpd-rows] tr')].map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent?.trim())),
  };
}

const row = (machine: string, round: number, phase = 'running') => ({ machine, label: machine, phase, round, nextInMs: 0, lastSample: '', fails: 0, message: '' });

describe('the plan drawer of a gesture batch that has ended', () => {
  it('shows a finished batch as it ended, after the loop client has moved on to another run', async () => {
    installShell(() => null);
    const s = useTaskCenterStore();
    // The client follows a console run of three devices with a 30-round limit.
    expect(host.reattach({ id: 'grun_1', macroName: '上滑', payloadJson: payload(), phase: 'stopped', devices: [] })).toBe(true);
    host.state.phase = 'running';
    const id = attachGestureLoop(s, { macroName: '上滑', maxRounds: 30, runId: 'grun_1' });
    host.state.rows = [row('demo01', 20), row('demo02', 21), row('demo03', 18)];
    deriveGestureTask(s);
    host.state.rows = [row('demo01', 30, 'stopped'), row('demo02', 30, 'stopped'), row('demo03', 25, 'stopped')];
    host.state.phase = 'stopped';
    deriveGestureTask(s);
    expect(s.find(id)?.status).toBe('success');
    // The client lets go of the run (a new one starting clears it first): the ended task keeps its own batch.
    host.detach();
    deriveGestureTask(s);

    const d = await openDrawer(id);
    expect(d.title()).toBe('手势循环 · 上滑 ×3 台');
    expect(d.text('gpd-plan')).toBe(PLAN);
    expect(d.text('gpd-phase')).toBe('成功');
    expect(d.counts()).toEqual(['已跑 25~30 / 30 轮/台', '累计 85 轮 · 3 台']);
    expect(d.rows().map((r) => r.slice(0, 3))).toEqual([
      ['demo01', '已停止', '30/30'],
      ['demo02', '已停止', '30/30'],
      ['demo03', '已停止', '25/30'],
    ]);
    expect(document.body.querySelector('[data-test=gpd-dismiss]')).toBeNull();
  });

  it('shows an interrupted batch ended with 结束 with its payload, limit and rounds', async () => {
    installShell((cmd) => {
      if (cmd === 'gesture_run_history')
        return [
          {
            id: 'grun_7',
            gestureName: '上滑',
            status: 'interrupted',
            startedAt: '2026-12-18 04:33:32',
            optionsJson: payload(),
            devices: [
              { machine: 'demo01', hostIp: '127.0.0.2', label: 'demo01', status: 'running', rounds: 5, fails: 0 },
              { machine: 'demo02', hostIp: '127.0.0.2', label: 'demo02', status: 'running', rounds: 4, fails: 1 },
              { machine: 'demo03', hostIp: '127.0.0.2', label: 'demo03', status: 'stopped', rounds: 3, fails: 0 },
            ],
          },
        ];
      return null;
    });
    const s = useTaskCenterStore();
    expect(await loadInterruptedGestureLoop(s)).toBe(true);
    const id = s.tasks[0].id;
    const d = await openDrawer(id);
    expect(d.text('gpd-phase')).toBe('已中断');
    expect(d.counts()).toEqual(['已跑 3~5 / 30 轮/台', '累计 12 轮 · 3 台', '失败 1 台']);
    await dismissGestureLoop(s, id);
    await flushPromises();
    expect(d.title()).toBe('手势循环 · 上滑 ×3 台');
    expect(d.text('gpd-plan')).toBe(PLAN);
    expect(d.text('gpd-phase')).toBe('已取消 · 已结束');
    expect(d.counts()).toEqual(['已跑 3~5 / 30 轮/台', '累计 12 轮 · 3 台', '失败 1 台']);
    expect(d.rows().map((r) => [r[0], r[1], r[2], r[5]])).toEqual([
      ['demo01', '已中断', '5/30', '0'],
      ['demo02', '已中断', '4/30', '1'],
      ['demo03', '已停止', '3/30', '0'],
    ]);
  });
});
