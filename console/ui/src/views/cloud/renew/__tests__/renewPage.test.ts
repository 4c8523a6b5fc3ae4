import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { createMemoryHistory, createRouter, type Router } from 'vue-router';
import ElementPlus from 'element-plus';
import { i18n } from '../../../../locales';
import { installShell, removeShell } from '../../../../test/fakeShell';
import { useCloudStore } from '../../../../store/modules/cloud';
import { useQlmRenewStore } from '../../../../store/modules/qlmRenew/qlmRenewStore';
import RenewPage from '../index.vue';

const deviceInfo = vi.fn();
vi.mock('../../../../api/box/boxApi', () => ({ boxApi: { deviceInfo: (...a: unknown[]) => deviceInfo(...a) } }));

const account = { uname: 'u', uid: '1', spid: 's', tokenExpireAtMs: Date.now() + 86_400_000 * 2.5, score: '5', lastLoginAt: null, lastSyncAt: null };
const seats = {
  '1': { state: 0, extime: '2199-12-31 00:00:00', utime: 9e9 },
  '2': { state: 1, extime: '2026-12-20 00:00:00', utime: 3 * 86400 },
  '3': { state: 2, extime: '2026-12-01 00:00:00', utime: 0 },
};

let calls: [string, Record<string, unknown>][];
let signedOut = false;
let wrapper: VueWrapper | null = null;
let router: Router;

async function settle() {
  for (let i = 0; i < 8; i += 1) await flushPromises();
}
const body = () => document.body.textContent ?? '';
const el = (sel: string) => document.body.querySelector(sel) as HTMLElement;

async function open(path: string, guard?: (r: Router) => void) {
  const pinia = createPinia();
  setActivePinia(pinia);
  useCloudStore().hosts = [
    { id: 'b1', name: 'B1', ip: '127.0.0.2', port: 8000, deviceId: 'HW1' },
    { id: '127.0.0.3:8000', name: 'B2', ip: '127.0.0.3', port: 8000 },
  ];
  router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/cloud/renew', component: RenewPage },
      { path: '/cloud/settings', component: { template: '<div/>' } },
    ],
  });
  guard?.(router);
  await router.push(path);
  // Keyed by the full address as the layout does, so a query change remounts the page.
  wrapper = mount(
    { template: '<router-view v-slot="{ Component, route }"><component :is="Component" :key="route.fullPath" /></router-view>' },
    { global: { plugins: [pinia, router, i18n, ElementPlus] }, attachTo: document.body },
  );
  await settle();
}

beforeEach(() => {
  calls = [];
  signedOut = false;
  deviceInfo.mockReset();
  deviceInfo.mockImplementation(async (host: { id: string }) => {
    if (host.id === 'b1') return { model: 'rk3588' };
    throw new Error('timed out');
  });
  installShell((cmd, args) => {
    calls.push([cmd, args]);
    switch (cmd) {
      case 'qlm_account_get':
        return signedOut ? { account: null, hasCredential: false } : { account, hasCredential: true };
      case 'qlm_account_login':
        signedOut = false;
        return account;
      case 'qlm_packages':
        return [{ id: 'p30', name: '30天', day: '30', price: '19.9', des: '', state: '1', sort: '1' }];
      case 'qlm_seats_refresh':
        return [{ rabbet: 'HW1', snum: '', notes: '', seats }];
      case 'qlm_order_create':
        return { oid: 'o1', qrcode: '', cashPay: '12.30', paytype: 'zfb', seatCount: 3, hostCount: 1, packageName: '30天', money: '59.70' };
      default:
        throw `no ${cmd}`;
    }
  });
});
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  removeShell();
  document.body.innerHTML = '';
});

describe('the renewal page', () => {
  it('shows the seats, their tiles and hover texts, and selects the expiring and expired ones first', async () => {
    await open('/cloud/renew');
    expect(el('[data-test=tile-normal]').textContent).toContain('1');
    expect(el('[data-test=tile-empty]').textContent).toContain('21');
    expect(el('[data-test=tile-boxes]').textContent).toContain('1 / 2');
    expect(el('[data-test="seat-box-127.0.0.3:8000"]').textContent).toContain('未取到盒子硬件 ID，无法查询云端授权');
    expect(el('[data-test="seat-b1#1"]').title).toBe('1 号坑 · 到期 2199-12-31 · 永久授权');
    expect(el('[data-test="seat-b1#2"]').title).toBe('2 号坑 · 到期 2026-12-20 · 剩 3 天');
    expect(el('[data-test="seat-b1#3"]').title).toBe('3 号坑 · 到期 2026-12-01 · 已于 2026-12-01 到期');
    expect(el('[data-test="seat-b1#4"]').title).toBe('4 号坑 · 未开通（空坑位）');
    const picked = [...document.body.querySelectorAll('[data-selected="1"]')].map((e) => e.getAttribute('data-test'));
    expect(picked).toEqual(['seat-b1#2', 'seat-b1#3']);
    expect(el('[data-test=total-text]').textContent).toBe('2 个坑位（1 台盒子）× 19.9 元 = 39.80 元');
  });

  it('makes its first pick on the first sync that carries the vendor account', async () => {
    signedOut = true;
    await open('/cloud/renew');
    expect(document.body.querySelectorAll('[data-selected="1"]').length).toBe(0);
    await useQlmRenewStore().login('u', 'p');
    await settle();
    const picked = [...document.body.querySelectorAll('[data-selected="1"]')].map((e) => e.getAttribute('data-test'));
    expect(picked).toEqual(['seat-b1#2', 'seat-b1#3']);
  });

  it('selects the seat named by the address and drops the query', async () => {
    await open('/cloud/renew?host=b1&slot=5');
    const picked = [...document.body.querySelectorAll('[data-selected="1"]')].map((e) => e.getAttribute('data-test'));
    expect(picked).toEqual(['seat-b1#5']);
    expect(router.currentRoute.value.fullPath).toBe('/cloud/renew');
  });

  it('leaves no address pick behind when the switch that drops the query never lands', async () => {
    const seen = () => [...document.body.querySelectorAll('[data-selected="1"]')].map((e) => e.getAttribute('data-test'));
    // The member goes elsewhere before the page without the query is made: here the switch is refused once.
    let refuse = true;
    await open('/cloud/renew?host=b1&slot=5', (r) =>
      r.beforeEach((to) => {
        if (refuse && to.fullPath === '/cloud/renew') {
          refuse = false;
          return false;
        }
        return true;
      }),
    );
    expect(seen()).toEqual(['seat-b1#5']);
    await router.push('/cloud/settings');
    await router.push('/cloud/renew');
    await settle();
    expect(seen()).toEqual(['seat-b1#2', 'seat-b1#3']);
  });

  it('refuses seats on boxes without a hardware id, asks about normal seats and opens the payment', async () => {
    await open('/cloud/renew');
    el('[data-test="seat-127.0.0.3:8000#1"]').click();
    await settle();
    el('[data-test=buy]').click();
    await settle();
    expect(body()).toContain('有 1 个坑位所在盒子未取到硬件 ID（可能离线），本次无法续费，请刷新后重试');
    expect(calls.some((c) => c[0] === 'qlm_order_create')).toBe(false);
    // Two clicks in one tick both count.
    el('[data-test="seat-127.0.0.3:8000#1"]').click();
    el('[data-test="seat-b1#1"]').click();
    await settle();
    expect(el('[data-test=total-text]').textContent).toBe('3 个坑位（1 台盒子）× 19.9 元 = 59.70 元');
    el('[data-test=buy]').click();
    await settle();
    expect(body()).toContain('其中 1 个坑位当前正常：续费只是把到期时间往后顺延，确认继续？');
    (document.body.querySelector('.el-message-box__btns .el-button--primary') as HTMLElement).click();
    await settle();
    const order = calls.find((c) => c[0] === 'qlm_order_create')![1];
    expect(order).toEqual({ targets: [{ rabbet: 'HW1', seats: ['2', '3', '1'] }], packageId: 'p30' });
    expect(body()).toContain('应付 12.30 元');
    expect(document.body.querySelector('[data-test=pay-spinner]')).not.toBeNull();
    expect(el('[data-test=buy-wrap]').title).toMatch(/^平台限制约 1 分钟 1 单，请 \d 分 \d+ 秒 后再试$/);
  });
});
