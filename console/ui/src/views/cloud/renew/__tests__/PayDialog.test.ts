import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import ElementPlus from 'element-plus';
import { i18n } from '../../../../locales';
import { installShell, removeShell } from '../../../../test/fakeShell';
import PayDialog from '../components/PayDialog.vue';

let state = '0';
let queries = 0;
let wrapper: VueWrapper | null = null;

const order = { oid: 'o1', qrcode: 'pay://o1', cashPay: '12.30', paytype: 'zfb', seatCount: 3, hostCount: 1, packageName: 'P30', money: '36.90' };

beforeEach(() => {
  vi.useFakeTimers();
  state = '0';
  queries = 0;
  const pinia = createPinia();
  setActivePinia(pinia);
  installShell((cmd, args) => {
    if (cmd !== 'qlm_order_query') throw `no ${cmd}`;
    queries += 1;
    if (state === 'throw') throw 'QLM|NETWORK|x';
    return { id: args.id, state, price: '', utime: '', rabbet: '', pinfo: '' };
  });
  wrapper = mount(PayDialog, {
    props: { modelValue: true, order, packageName: 'chosen', selectedCount: 5 },
    global: { plugins: [pinia, i18n, ElementPlus] },
    attachTo: document.body,
  });
});
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  removeShell();
  vi.useRealTimers();
});

const text = () => document.body.querySelector('[data-test="pay-dialog"]')?.textContent ?? '';

describe('the payment dialog', () => {
  it('shows the amount and order, polls every 3 s and closes 2 s after payment', async () => {
    await flushPromises();
    expect(text()).toContain('应付 12.30 元');
    expect(text()).toContain('P30 · 3 个坑位');
    state = 'throw';
    await vi.advanceTimersByTimeAsync(3000);
    expect(queries).toBe(1);
    state = '9';
    await vi.advanceTimersByTimeAsync(3000);
    state = '2';
    await vi.advanceTimersByTimeAsync(3000);
    expect(queries).toBe(3);
    expect(text()).toContain('支付成功，坑位已更新');
    expect(wrapper!.emitted('paid')).toHaveLength(1);
    expect(wrapper!.emitted('update:modelValue')).toBeUndefined();
    await vi.advanceTimersByTimeAsync(2000);
    expect(wrapper!.emitted('update:modelValue')).toEqual([[false]]);
    await vi.advanceTimersByTimeAsync(9000);
    expect(queries).toBe(3);
  });

  it.each([
    ['1', 'failed', '付款失败'],
    ['3', 'abandoned', '已放弃付款'],
  ])('state %s ends as %s', async (s, reason, shown) => {
    state = s;
    await vi.advanceTimersByTimeAsync(3000);
    expect(wrapper!.emitted('failed')).toEqual([[reason]]);
    expect(text()).toContain(shown);
    await vi.advanceTimersByTimeAsync(6000);
    expect(queries).toBe(1);
  });

  it('times out after 600 s of open time', async () => {
    await vi.advanceTimersByTimeAsync(599_000);
    expect(wrapper!.emitted('failed')).toBeUndefined();
    expect(text()).toContain('二维码剩余 0 分 1 秒');
    await vi.advanceTimersByTimeAsync(1000);
    expect(wrapper!.emitted('failed')).toEqual([['timeout']]);
    expect(text()).toContain('二维码已过期，请重新下单');
  });
});
