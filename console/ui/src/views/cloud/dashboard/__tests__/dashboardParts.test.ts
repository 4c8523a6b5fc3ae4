import { describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import type { Instance } from '../../../../api/devices/instance';
import BoxCard from '../BoxCard.vue';
import SlotConflictDialog from '../SlotConflictDialog.vue';
import CloudMachineTable from '../../components/CloudMachineTable.vue';
import { emptyEntry, type BoxEntry } from '../dashboardRules';

const host = { id: 'h', name: '一号盒', ip: '127.0.0.7', port: 8000 };
const phone = (name: string, slot: number, status = 'running'): Instance => ({ id: name, name, indexNum: slot, status });
const plugins = { global: { plugins: [ElementPlus] } };

describe('box card', () => {
  const card = (entry: BoxEntry) => mount(BoxCard, { props: { entry, selected: false, open: false, upgrading: false, canUpgrade: true }, ...plugins });

  it.each([
    ['checking', emptyEntry(host), ['检测中', '正在检测连接']],
    ['offline', { ...emptyEntry(host), pending: false, error: 'x' }, ['离线', '无法连接盒子', '重新检测']],
    [
      'online and outdated',
      { ...emptyEntry(host), pending: false, info: { cpuload: '90%', memuse: '8192', memtotal: '16384', mmcuse: '1', mmctotal: '10', cputemp: 50 }, version: { currentVersion: 5, latestVersion: 6 }, running: 2, total: 3 },
      ['在线', '云机 2 / 3', 'SDK 5 → 6', '50°C'],
    ],
  ])('%s', (_, entry, texts) => {
    const w = card(entry as BoxEntry);
    for (const t of texts) expect(w.text()).toContain(t);
    w.unmount();
  });

  it('levels the bars and re-checks an offline box', async () => {
    const w = card({ ...emptyEntry(host), pending: false, info: { cpuload: '90%', memuse: '10', memtotal: '16' }, version: null });
    expect(w.find('[data-bar=cpu] .el-progress').attributes('data-level')).toBe('danger');
    expect(w.find('[data-bar=memory] .el-progress').attributes('data-level')).toBe('warning');
    expect(w.find('[data-bar=disk] .el-progress').attributes('data-level')).toBe('normal');
    expect(w.text()).not.toContain('SDK');
    await w.setProps({ entry: { ...emptyEntry(host), pending: false, error: 'x' } });
    await w.get('[data-test=box-recheck]').trigger('click');
    expect(w.emitted('recheck')).toHaveLength(1);
    expect(w.emitted('toggle')).toBeUndefined();
    w.unmount();
  });
});

describe('slot conflict dialog', () => {
  it('lists every pair and enables its confirmation only when checked', async () => {
    const pairs = [
      { occupier: phone('run1', 1), target: phone('t1', 1, 'exited') },
      { occupier: phone('run2', 2), target: phone('t2', 2, 'exited') },
    ];
    const w = mount(SlotConflictDialog, { props: { modelValue: false, pairs }, attachTo: document.body, ...plugins });
    await w.setProps({ modelValue: true });
    await flushPromises();
    const lines = [...document.body.querySelectorAll('[data-test=slot-conflict-line]')].map((e) => e.textContent);
    expect(lines).toEqual(['「run1」正在 1 号坑运行，开机「t1」需先关闭它。', '「run2」正在 2 号坑运行，开机「t2」需先关闭它。']);
    const confirm = document.body.querySelector('[data-test=slot-conflict-confirm]') as HTMLButtonElement;
    expect(confirm.disabled).toBe(true);
    (document.body.querySelector('[data-test=slot-conflict-agree] input') as HTMLInputElement).click();
    await flushPromises();
    expect(confirm.disabled).toBe(false);
    confirm.click();
    expect(w.emitted('confirm')).toHaveLength(1);
    w.unmount();
  });
});

describe('machine table', () => {
  // The table itself is stubbed: its DOM watcher does not run under the test DOM.
  it('shows slot states and the empty text by state', async () => {
    const phones = [phone('run1', 1), phone('t1', 1, 'exited'), phone('s', 3, 'exited')];
    const w = mount(CloudMachineTable, {
      props: { phones, slotCount: 4 },
      global: { plugins: [ElementPlus], stubs: { 'el-table': true, 'el-table-column': true } },
    });
    await flushPromises();
    expect(w.findAll('[data-slot]').map((s) => [s.attributes('data-slot'), s.classes().find((c) => c.startsWith('is-'))])).toEqual([
      ['1', 'is-running'],
      ['2', 'is-empty'],
      ['3', 'is-occupied'],
      ['4', 'is-empty'],
    ]);
    expect(w.find('[data-slot="1"]').attributes('title')).toBe('1 号坑：运行中 run1，备用 1 台');
    expect(w.find('el-table-stub').attributes('empty-text')).toBe('暂无云机，点击「新建云机」创建');
    await w.setProps({ phones: [], disabled: true });
    expect(w.find('el-table-stub').attributes('empty-text')).toBe('盒子离线，无法获取云机明细');
    expect(w.get('[data-test=mt-stop]').attributes('disabled')).toBeDefined();
    w.unmount();
  });
});
