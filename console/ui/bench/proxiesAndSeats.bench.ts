// The proxies page and the renewal page at fleet size, run by hand:
//   cd console/ui && npx vitest bench --run bench/proxiesAndSeats.bench.ts
// Measures the pages' own main-thread work in happy-dom (the web view's paint is not part of it):
// - proxies: 10,000 lines mounted into the page (list answered from memory), then one filter keystroke
//   (goal: open ≤ 1.5 s, keystroke ≤ 100 ms in the real view);
// - renewal: 50 boxes × 24 seats, the first grid after a sync, and the page's one-second clock tick, which
//   must not re-render the seat grid (goal ≤ 5 ms per tick). Prints the grid's renders per tick.
import { bench, describe, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { createMemoryHistory, createRouter } from 'vue-router';
import ElementPlus from 'element-plus';
import { i18n } from '../src/locales';
import { installShell } from '../src/test/fakeShell';
import { useCloudStore } from '../src/store/modules/cloud';
import { useQlmRenewStore } from '../src/store/modules/qlmRenew/qlmRenewStore';
import VpcPage from '../src/views/cloud/vpc/index.vue';
import RenewPage from '../src/views/cloud/renew/index.vue';

const LINES = Array.from({ length: 10_000 }, (_, i) => ({
  id: `vpc-${i}`,
  ip: `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`,
  port: String(1000 + (i % 60000)),
  username: `u${i}`,
  password: `p${i}`,
  expTime: null,
  groupId: i % 3 ? `group-${i % 7}` : null,
  remarks: i % 5 ? `line ${i}` : null,
  createDate: null,
  updateDate: '2026-12-01 10:00:00',
}));
const GROUPS = Array.from({ length: 7 }, (_, i) => ({ id: `group-${i}`, name: `G${i}`, ipCount: 0 }));

describe('proxies page, 10,000 lines', () => {
  bench(
    'open, then one filter keystroke',
    async () => {
      installShell((cmd) => (cmd === 'list_vpc' ? LINES : cmd === 'list_vpc_groups' ? GROUPS : null));
      const w = mount(VpcPage, { global: { plugins: [ElementPlus] }, attachTo: document.body });
      await flushPromises();
      const input = document.body.querySelector('input[data-test=filter-ip]') as HTMLInputElement;
      input.value = '10.0.1';
      input.dispatchEvent(new Event('input'));
      await flushPromises();
      w.unmount();
    },
    { iterations: 5 },
  );
});

describe('renewal page, 50 boxes × 24 seats', () => {
  const hosts = Array.from({ length: 50 }, (_, i) => ({ id: `hw${i}`, name: `b${i}`, ip: `127.0.1.${i + 2}`, port: 8000, deviceId: `hw${i}` }));
  const reports = hosts.map((h, b) => ({
    rabbet: h.deviceId,
    seats: Object.fromEntries(Array.from({ length: 24 }, (_, s) => [String(s + 1), { state: (b + s) % 3, extime: '2027-01-01 00:00:00', utime: 86400 * s }])),
  }));

  bench(
    'first grid after a sync, then 10 clock ticks',
    async () => {
      installShell((cmd) => {
        if (cmd === 'qlm_account_get') return { account: { uname: 'u', uid: '1', spid: 's', tokenExpireAtMs: null, score: null }, hasCredential: true };
        if (cmd === 'qlm_seats_refresh') return reports;
        if (cmd === 'qlm_packages') return [{ id: 'p', name: 'p', day: '30', price: '19.9' }];
        if (cmd === 'proxy_http') return { status: 200, contentType: 'application/json', text: '{"code":200,"data":{"model":"p1"}}' };
        return [];
      });
      // Only the page's clock is faked, so each tick is run by hand and timed alone.
      vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
      const pinia = createPinia();
      setActivePinia(pinia);
      useCloudStore().hosts = hosts;
      const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/cloud/renew', component: RenewPage }] });
      await router.push('/cloud/renew');
      let gridRenders = 0;
      const w = mount(
        { template: '<router-view />' },
        {
          global: {
            plugins: [pinia, router, i18n, ElementPlus],
            mixins: [
              {
                updated(this: { $options: { __name?: string } }) {
                  if (this.$options.__name === 'SeatGrid') gridRenders += 1;
                },
              },
            ],
          },
          attachTo: document.body,
        },
      );
      for (let i = 0; i < 10; i += 1) await flushPromises();
      const seats = useQlmRenewStore().stats.total;
      const before = gridRenders;
      let worst = 0;
      for (let i = 0; i < 10; i += 1) {
        const t0 = performance.now();
        vi.advanceTimersByTime(1000);
        await flushPromises();
        worst = Math.max(worst, performance.now() - t0);
      }
      console.log(`seats ${seats}; grid renders before the ticks: ${before}, over 10 ticks: ${gridRenders - before}; worst script time per tick ${worst.toFixed(2)} ms`);
      w.unmount();
      vi.useRealTimers();
    },
    { iterations: 1, warmupIterations: 0, time: 0 },
  );
});
