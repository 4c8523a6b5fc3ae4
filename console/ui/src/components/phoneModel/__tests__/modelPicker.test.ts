import { describe, expect, it } from 'vitest';
import { mount } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import ModelPickerPanel from '../ModelPickerPanel.vue';
import { modelDialogState, openChangeModelDialog, openChangeModelV2Dialog, settleModel } from '../modelDialogs';

const models = [
  { id: 1, name: 'Pixel 7', android_version: '13' },
  { id: 2, name: 'Mi 11', android_version: '12' },
  { id: 3, name: 'Galaxy', android_version: '12' },
  { id: 4, name: 'Odd', android_version: '' },
];
const panel = (props: Record<string, unknown>) => mount(ModelPickerPanel, { props: { modelValue: null, models, ...props }, global: { plugins: [ElementPlus] } });
const shownNames = (w: ReturnType<typeof panel>) => w.findAll('[data-model-id]').map((m) => m.text());

describe('model picker panel', () => {
  it('groups by version (unversioned last), opens the target group and dims the others', () => {
    const w = panel({ targetVersion: 12 });
    expect(w.findAll('[data-version]').map((g) => g.text())).toEqual(['安卓 13 1', '安卓 12 2', '未标注版本 1']);
    expect(shownNames(w)).toEqual(['Mi 11', 'Galaxy']);
    expect(w.find('[data-version="13"]').classes()).toContain('is-dim');
    expect(w.find('[data-test=model-picked]').text()).toBe('未选择机型');
  });

  it('another version is disabled with its reason and cannot be chosen; a fit model is', async () => {
    const w = panel({ targetVersion: 12 });
    await w.find('[data-version="13"]').trigger('click');
    const row = w.find('[data-model-id="1"]');
    expect(row.text()).toContain('需改用安卓 13 镜像');
    await row.trigger('click');
    await w.find('[data-version="0"]').trigger('click');
    expect(w.find('[data-model-id="4"]').text()).toContain('未标注安卓版本');
    await w.find('[data-version="12"]').trigger('click');
    await w.find('[data-model-id="2"]').trigger('click');
    expect(w.emitted('update:modelValue')).toEqual([[2]]);
  });

  it('without a target: the selected model\'s group; footer texts; search; empty and error states', async () => {
    const w = panel({ modelValue: 4 });
    expect(shownNames(w)).toEqual(['Odd✓']);
    expect(w.find('[data-test=model-picked]').text()).toBe('已选：Odd');
    await w.setProps({ modelValue: 9 });
    expect(w.find('[data-test=model-picked]').text()).toBe('已选机型不在当前列表（9）');
    await w.setProps({ modelValue: 2 });
    await w.find('[data-version="12"]').trigger('click');
    await w.find('input[data-test=model-search]').setValue('GAL');
    expect(shownNames(w)).toEqual(['Galaxy']);
    await w.find('input[data-test=model-search]').setValue('zzz');
    expect(w.text()).toContain('没有匹配的机型');
    expect(panel({ models: [], loading: true }).text()).toContain('正在加载机型…');
    const failed = panel({ models: [], error: 'box-1：超时' });
    expect(failed.text()).toContain('加载失败');
    await failed.findAll('button').find((b) => b.text() === '重试')!.trigger('click');
    expect(failed.emitted('retry')).toHaveLength(1);
  });
});

describe('model dialog openers', () => {
  it('resolve with the confirmed choice once; a second opening settles the first with null', async () => {
    const first = openChangeModelDialog([], [], true);
    expect(modelDialogState.v3).toMatchObject({ open: true, reset: true });
    const second = openChangeModelDialog([], [], false);
    await expect(first).resolves.toBeNull();
    settleModel(modelDialogState.v3, { mode: 'customPacks', assignments: [] });
    await expect(second).resolves.toEqual({ mode: 'customPacks', assignments: [] });
    const v2 = openChangeModelV2Dialog([]);
    settleModel(modelDialogState.v2, null);
    await expect(v2).resolves.toBeNull();
  });
});
