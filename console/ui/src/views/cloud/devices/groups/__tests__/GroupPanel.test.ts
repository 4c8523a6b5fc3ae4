import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import { createPinia, setActivePinia } from 'pinia';
import GroupPanel from '../GroupPanel.vue';
import { i18n } from '../../../../../locales';
import { useCloudStore } from '../../../../../store/modules/cloud';
import { useDeviceGroupsStore } from '../../../../../store/modules/deviceGroups';
import { GROUPS_CORRUPT_KEY, GROUPS_KEY } from '../../../../../store/modules/groupStorage';

beforeEach(() => localStorage.clear());

function mountPanel(scope: string[] = []) {
  const pinia = createPinia();
  setActivePinia(pinia);
  const w = mount(GroupPanel, { props: { scope }, global: { plugins: [pinia, i18n, ElementPlus] }, attachTo: document.body });
  return { w, store: useDeviceGroupsStore(), cloud: useCloudStore() };
}

const dialog = () => document.body;

describe('group panel', () => {
  it('a stored value of another version is set aside and the panel reads empty', async () => {
    localStorage.setItem(GROUPS_KEY, JSON.stringify({ v: 7, groups: [] }));
    const { w } = mountPanel();
    expect(w.get('[data-test=group-empty]').text()).toBe('还没有自定义分组');
    expect(localStorage.getItem(GROUPS_CORRUPT_KEY)).toContain('"v":7');
    w.unmount();
  });

  it('creates through the form with live name checks and opens the new empty view', async () => {
    const { w, store } = mountPanel(['b#1', 'b#2']);
    await w.get('[data-test=group-create]').trigger('click');
    await flushPromises();
    const input = dialog().querySelector('input[data-test=group-name]') as HTMLInputElement;
    const submit = () => dialog().querySelector('[data-test=group-submit]') as HTMLButtonElement;
    const issue = () => dialog().querySelector('[data-test=group-issue]')!.textContent!.trim();
    for (const [name, text] of [
      ['按 IP 分组', '不能使用保留名称'],
      ['全部设备 组', '不能使用保留名称'],
      ['', '分组名称不能为空'],
    ]) {
      input.value = name;
      input.dispatchEvent(new Event('input'));
      await flushPromises();
      expect(issue()).toBe(text);
      expect(submit().disabled).toBe(true);
    }
    input.value = '生产组';
    input.dispatchEvent(new Event('input'));
    await flushPromises();
    submit().click();
    await flushPromises();
    expect(w.emitted('scope')).toEqual([[[]]]);
    expect(store.groups.map((g) => g.name)).toEqual(['生产组']);
    expect(store.state.scopeBackup.all).toEqual(['b#1', 'b#2']);
    expect(w.find('[data-group-name="生产组"]').classes()).toContain('is-active');
    // a near-duplicate name is refused live
    store.select('all', []);
    await w.get('[data-test=group-create]').trigger('click');
    await flushPromises();
    input.value = '生产 组';
    input.dispatchEvent(new Event('input'));
    await flushPromises();
    expect(issue()).toBe('已存在同名分组');
    w.unmount();
  });

  it('duplicates from the menu and switches views with their own scopes', async () => {
    const { w, store } = mountPanel(['b#9']);
    const r = store.create({ name: '生产组' }, ['b#9']);
    expect('scope' in r).toBe(true);
    await flushPromises();
    for (let i = 0; i < 3; i += 1) {
      const row = w.get('[data-group-name="生产组"]');
      await row.trigger('contextmenu');
      await w.get('[data-action=duplicate]').trigger('click');
    }
    expect(store.groups.map((g) => g.name)).toEqual(['生产组', '生产组 副本3', '生产组 副本2', '生产组 副本']);
    await w.get('[data-tab=all]').trigger('click');
    expect(w.emitted('scope')!.at(-1)).toEqual([['b#9']]);
    w.unmount();
  });

  it.each([
    ['room right and below', 200, 100, { left: '200px', top: '100px' }],
    ['at the right edge: to the pointer\'s left', -20, 100, { left: `${innerWidth - 20 - 130}px`, top: '100px' }],
    ['at the bottom: above the pointer', 200, -10, { left: '200px', top: `${innerHeight - 10 - 260}px` }],
  ])('the menu opened at the pointer stays inside the window: %s', async (_, x, y, want) => {
    const { w, store } = mountPanel(['b#9']);
    store.create({ name: '生产组' }, ['b#9']);
    await flushPromises();
    const real = HTMLElement.prototype.getBoundingClientRect;
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      return this.dataset.test === 'group-menu' ? ({ left: 0, top: 0, right: 130, bottom: 260, width: 130, height: 260 } as DOMRect) : real.call(this);
    });
    const clientX = x < 0 ? innerWidth + x : x;
    const clientY = y < 0 ? innerHeight + y : y;
    await w.get('[data-group-name="生产组"]').trigger('contextmenu', { clientX, clientY });
    await flushPromises();
    const menu = w.get<HTMLElement>('[data-test=group-menu]').element;
    expect({ left: menu.style.left, top: menu.style.top }).toEqual(want);
    vi.restoreAllMocks();
    w.unmount();
  });
});
