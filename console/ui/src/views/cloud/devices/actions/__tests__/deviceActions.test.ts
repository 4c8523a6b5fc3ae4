import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mount } from '@vue/test-utils';
import type { HostConfig } from '../../../../../api/box/types';
import type { Instance } from '../../../../../api/devices/instance';
import { createDeviceActions, NO_BOX_TEXT } from '../deviceActions';
import { busyOps } from '../../wall/busyOps';
import { streamWarning } from '../../state/streamErrors';
import ElementPlus from 'element-plus';
import ActionMenu from '../ActionMenu.vue';
import BatchMenuButton from '../BatchMenuButton.vue';

const box: HostConfig = { id: 'b1', name: 'B1', ip: '127.0.0.5', port: 8000 };
const phone = (name: string, slot: number, status = 'running'): Instance => ({
  id: name,
  name,
  indexNum: slot,
  status,
  portBindings: { '5555/tcp': [{ HostPort: String(30000 + slot) }] },
});

function setup(fail: string[] = []) {
  const notes: string[] = [];
  const calls: string[] = [];
  const note = (t: string) => void notes.push(t);
  const op = (action: string) => async (name: string) => {
    calls.push(`${action} ${name}`);
    await new Promise((r) => setTimeout(r, 2000));
    if (fail.includes(name)) throw new Error('device busy');
  };
  const actions = createDeviceActions({
    hosts: () => [box],
    labelOf: (p) => `名${p.name}`,
    refreshAndReload: async () => void calls.push('refresh'),
    reloadSlotStates: async () => void calls.push('slots'),
    clearProxyLine: async (_h, p) => void calls.push(`clear ${p.indexNum}`),
    notify: { success: note, warning: note, error: note },
    api: { start: op('start'), stop: op('stop'), restart: op('restart') } as never,
    copyText: async (t) => void calls.push(`copy ${t}`),
  });
  return { actions, notes, calls };
}

describe('device actions', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('a batch stop of three with one failure, and a second batch refused meanwhile', async () => {
    const { actions, notes, calls } = setup(['b']);
    const cards = ['a', 'b', 'c'].map((n, i) => ({ key: `b1#${i + 1}`, host: box, phone: phone(n, i + 1), running: phone(n, i + 1) }));
    const run = actions.batchPower('stop', cards);
    await vi.advanceTimersByTimeAsync(10);
    expect(actions.progress).toMatchObject({ visible: true, title: '关机', done: 0, total: 3 });
    // the tiles' overlays and the quiet stream errors come from the page's shared records
    expect(['a', 'b', 'c'].map((n) => busyOps.get(n)?.kind)).toEqual(['stop', 'stop', 'stop']);
    expect(streamWarning('127.0.0.5:30001', 'broken pipe', phone('a', 1))).toBeNull();
    await actions.batchPower('restart', cards);
    expect(notes).toEqual(['上一项操作仍在执行，请等待完成后再试']);
    await vi.advanceTimersByTimeAsync(2000);
    await run;
    expect(calls).toEqual(['stop a', 'stop b', 'stop c', 'clear 1', 'clear 2', 'clear 3', 'slots', 'refresh']);
    expect(actions.progress).toMatchObject({ finished: true, success: 2, failed: 1, failedNames: ['名b（device busy）'] });
    expect(streamWarning('127.0.0.5:30002', 'broken pipe', phone('b', 2))).toBeNull();
    // A stop that went through ends its mark as well as a failed one.
    expect(['a', 'b', 'c'].filter((n) => busyOps.has(n))).toEqual([]);
  });

  it('start and restart keep their marks after success, for the tile to end when the picture is back', async () => {
    const { actions } = setup();
    for (const action of ['start', 'restart'] as const) {
      const cards = [{ key: 'b1#1', host: box, phone: phone('s', 1, action === 'start' ? 'stopped' : 'running'), running: action === 'start' ? null : phone('s', 1) }];
      const run = actions.batchPower(action, cards);
      await vi.advanceTimersByTimeAsync(2000);
      await run;
      expect(busyOps.get('s')?.kind).toBe(action);
      busyOps.delete('s');
    }
  });

  it('single actions: unknown box, start of the only candidate, ADB port copy', async () => {
    const { actions, notes, calls } = setup();
    expect(await actions.powerOne('stop', phone('a', 1), 'gone')).toBe(false);
    const start = actions.startOnly(phone('s', 2, 'exited'), 'b1');
    await vi.advanceTimersByTimeAsync(2000);
    await start;
    await actions.copyAdbPort(phone('a', 3));
    expect(notes).toEqual([NO_BOX_TEXT, '已开机「名s」', '已复制 ADB 端口 30003']);
    expect(calls).toEqual(['start s', 'refresh', 'copy 30003']);
  });
});

describe('action menu', () => {
  it('opens submenus and emits only enabled leaves', async () => {
    const w = mount(ActionMenu, {
      props: {
        x: 10,
        y: 20,
        entries: [
          { key: 'stop', label: '关机', disabled: true },
          { key: 'vpc', label: 'vpc代理', children: [{ key: 'setProxy', label: '设置代理' }] },
        ],
      },
    });
    await w.get('[data-key=stop]').trigger('click');
    await w.get('[data-key=vpc]').trigger('click');
    await w.get('[data-key=setProxy]').trigger('click');
    expect(w.emitted('select')!.map((e) => (e[0] as { key: string }).key)).toEqual(['setProxy']);
  });
});

describe('batch menu button', () => {
  it('is disabled with nothing picked and lists the power entries with the pick count', async () => {
    const w = mount(BatchMenuButton, { props: { cards: [], supports: () => false }, global: { plugins: [ElementPlus] } });
    expect(w.get('[data-test=batch-menu]').attributes('disabled')).toBeDefined();
    const p = phone('a', 1);
    await w.setProps({ cards: [{ key: 'b1#1', host: box, phone: p, running: p }] });
    await w.get('[data-test=batch-menu]').trigger('click');
    expect(w.findAll('[data-key]').map((e) => e.text()).slice(0, 3)).toEqual(['开机（1台）', '关机（1台）', '重启（1台）']);
    await w.get('[data-key=stop]').trigger('click');
    expect((w.emitted('select')![0][0] as { key: string }).key).toBe('stop');
    w.unmount();
  });
});
