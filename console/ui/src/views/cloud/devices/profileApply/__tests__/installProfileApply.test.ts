import { afterEach, describe, expect, it } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import type { HostConfig } from '../../../../../api/box/types';
import type { Instance } from '../../../../../api/devices/instance';
import type { ApplyPlan } from '../../../../../api/profiles/applyPlan';
import { callHook } from '../../actions/dialogHooks';
import type { ActionItem, PickedCard } from '../../actions/batchMenu';
import type { BatchRunner } from '../../actions/batchRunner';
import { installProfileApply } from '../installProfileApply';
import ApplyDialog from '../ApplyDialog.vue';
import { ElDialog } from 'element-plus';
import { installShell, removeShell } from '../../../../../test/fakeShell';

const host: HostConfig = { id: 'h1', name: 'box-1', ip: '127.0.0.1', port: 1 } as HostConfig;
const card = (name: string, indexNum: number): PickedCard => {
  const phone = { name, indexNum, status: 'running', androidType: 'V2' } as unknown as Instance;
  return { key: `h1#${indexNum}`, host, phone, running: phone };
};

// A runner whose batch ends when the test says so.
function gatedRunner() {
  let release: () => void = () => {};
  const runs: string[][] = [];
  const runner = {
    runBatch: async (_title: string, items: readonly ActionItem[]) => {
      runs.push(items.map((i) => i.name));
      await new Promise<void>((r) => (release = r));
      return true;
    },
  } as unknown as BatchRunner<ActionItem>;
  return { runner, runs, finish: () => release() };
}

let wrapper: VueWrapper | null = null;
let uninstall: (() => void) | null = null;
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  uninstall?.();
  uninstall = null;
  removeShell();
  document.body.innerHTML = '';
});

const POOL = [{ id: 'p0', name: 'p0', kind: 'v2_param', enabled: true, useCount: 0, tags: [] }];

function mountHost(runner: BatchRunner<ActionItem>, pool: unknown[] = []) {
  installShell((cmd) => (cmd === 'profile_list' ? { list: pool, total: pool.length } : null));
  const apply = installProfileApply({ runner, labelOf: (p) => p.name, supports: (t) => t === 'V2', notify: { warning: () => {} } });
  uninstall = apply.uninstall;
  // The plan table is not drawn here (the test page's DOM lacks what the table needs).
  wrapper = mount(apply.Host, { global: { plugins: [ElementPlus], stubs: { ElTable: true, ElTableColumn: true } }, attachTo: document.body });
  return wrapper.findComponent(ApplyDialog);
}

const planFor = (...names: string[]): ApplyPlan =>
  ({ entries: names.map((device, i) => ({ key: `${host.ip}/${device}`, device, profileId: `p${i}`, name: `p${i}` })), skipped: [] }) as unknown as ApplyPlan;

async function confirmWith(dialog: ReturnType<typeof mountHost>, plan: ApplyPlan) {
  dialog.vm.$emit('confirm', { plan, rows: {} });
  dialog.vm.$emit('update:modelValue', false);
  await flushPromises();
}

describe('the apply dialog host', () => {
  it('opens again after a batch, and keeps a dialog opened while the last batch still runs', async () => {
    const gate = gatedRunner();
    const dialog = mountHost(gate.runner);

    callHook('profileApply', { cards: [card('a', 1), card('b', 2)] });
    await flushPromises();
    expect(dialog.props('modelValue')).toBe(true);
    await confirmWith(dialog, planFor('a', 'b'));
    expect(dialog.props('modelValue')).toBe(false);
    gate.finish();
    await flushPromises();
    // The closed dialog keeps the finished batch's list until the result has painted, then lets go of it.
    expect(dialog.props('targets').map((t: { name: string }) => t.name)).toEqual(['a', 'b']);
    await new Promise((r) => setTimeout(r, 100));
    await flushPromises();
    expect(dialog.props('targets')).toEqual([]);

    // After the batch: a second pick opens the dialog with its own targets.
    callHook('profileApply', { cards: [card('c', 3)] });
    await flushPromises();
    expect([dialog.props('modelValue'), dialog.props('targets').map((t: { name: string }) => t.name)]).toEqual([true, ['c']]);

    // While that batch runs the user opens the dialog for other instances; the batch's end leaves it alone.
    await confirmWith(dialog, planFor('c'));
    callHook('profileApply', { cards: [card('d', 4), card('e', 5)] });
    await flushPromises();
    gate.finish();
    await flushPromises();
    expect([dialog.props('modelValue'), dialog.props('targets').map((t: { name: string }) => t.name)]).toEqual([true, ['d', 'e']]);
    expect(gate.runs).toEqual([['a', 'b'], ['c']]);
  });

  it('goes at once when confirmed, and fades when cancelled or opened again', async () => {
    const gate = gatedRunner();
    const dialog = mountHost(gate.runner, POOL);
    const transition = () => dialog.findComponent(ElDialog).props('transition');
    const button = (text: string) => dialog.findAll('button').find((b) => b.text().includes(text));

    for (const close of ['取消', '确认写入']) {
      callHook('profileApply', { cards: [card('a', 1)] });
      await flushPromises();
      expect(transition()).toBeUndefined();
      await dialog.find('.el-radio-button input[value="random"]').setValue(true);
      await flushPromises();
      await button(close)?.trigger('click');
      await flushPromises();
      expect([close, dialog.props('modelValue'), transition()]).toEqual([close, false, close === '取消' ? undefined : { name: 'dialog-fade', css: false }]);
    }
    expect(gate.runs).toEqual([['a']]);
    gate.finish();
  });
});
