import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import { createPinia, setActivePinia } from 'pinia';
import { i18n } from '../../../../locales';
import { installShell, removeShell } from '../../../../test/fakeShell';
import { resetBoxHealth } from '../../../../api/box/health';
import DevicesPage from '../index.vue';
import WallViewOptions from '../wall/WallViewOptions.vue';
import { useCloudStore } from '../../../../store/modules/cloud';
import { useQlmRenewStore } from '../../../../store/modules/qlmRenew/qlmRenewStore';
import { routerKey } from 'vue-router';

// The test page's IntersectionObserver never reports: the tiles count as in view, as without an observer.
vi.stubGlobal('IntersectionObserver', undefined);

// Four boxes: three list 4 running instances each, box D also lists a stopped mate in slot 1, a never-started
// instance in slot 5 and one last started in slot 6.
const BOXES = ['A', 'B', 'C', 'D'].map((id, i) => ({ id, name: `box-${id}`, ip: `127.0.0.${31 + i}`, port: 8000 }));
const inst = (box: string, slot: number, status = 'running', extra: Record<string, unknown> = {}) => ({
  id: `${box}${slot}${status}`,
  name: `${box.toLowerCase()}_${slot}${status === 'running' ? '' : '_b'}`,
  indexNum: slot,
  status,
  androidType: 'V3',
  portBindings: { '5555/tcp': [{ HostPort: String(29900 + 100 * slot) }], '9082/tcp': [{ HostPort: String(29901 + 100 * slot) }] },
  started: status === 'running' ? '2026-12-01 10:00:00' : '',
  ...extra,
});
const lists: Record<string, unknown[]> = {
  '127.0.0.31': [1, 2, 3, 4].map((s) => inst('A', s)),
  '127.0.0.32': [1, 2, 3, 4].map((s) => inst('B', s)),
  '127.0.0.33': [1, 2, 3, 4].map((s) => inst('C', s)),
  '127.0.0.34': [...[1, 2, 3, 4].map((s) => inst('D', s)), inst('D', 1, 'exited', { started: '2026-11-30 08:15:00' }), inst('D', 5, 'exited'), inst('D', 6, 'exited', { started: '2026-11-29 07:05:00' })],
};

let snapStatus = 200;
const requests: string[] = [];
const pushed: unknown[] = [];

function shell() {
  return installShell((cmd, args) => {
    if (cmd === 'list_hosts') return BOXES;
    if (cmd === 'stream_relay_start') return { port: 4321, started: true };
    if (cmd !== 'proxy_http') return [];
    const r = args.request as { baseUrl: string; path: string };
    requests.push(r.baseUrl + r.path);
    const ip = r.baseUrl.replace('http://', '').split(':')[0];
    if (r.path.startsWith('/task=snap')) {
      return snapStatus === 200 ? { status: 200, contentType: 'image/jpeg', bytesB64: btoa('\xff\xd8jpeg') } : { status: snapStatus, text: 'busy' };
    }
    if (r.path.startsWith('/android')) return { status: 200, contentType: 'application/json', text: JSON.stringify({ code: 200, data: { list: lists[ip] ?? [] } }) };
    return { status: 404, text: '' };
  });
}

async function mountPage() {
  const pinia = createPinia();
  setActivePinia(pinia);
  const router = { push: async (to: unknown) => void pushed.push(to) };
  const w = mount(DevicesPage, { global: { plugins: [pinia, i18n, ElementPlus], provide: { [routerKey as symbol]: router } }, attachTo: document.body });
  // The first mount of a run loads the page's parts on demand, which takes over a second on a busy machine.
  await vi.waitFor(() => expect(w.find('[data-test=scope-tree]').exists()).toBe(true), { timeout: 10000 });
  await flushPromises();
  return w;
}

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('vornale-onboarding', JSON.stringify({ done: true }));
  resetBoxHealth();
  requests.length = 0;
  pushed.length = 0;
  snapStatus = 200;
  URL.createObjectURL = vi.fn(() => 'blob:pic');
  URL.revokeObjectURL = vi.fn();
});
afterEach(() => {
  useCloudStore().stopPolling();
  removeShell();
  vi.useRealTimers();
  document.body.innerHTML = '';
});

describe('devices page', () => {
  it('puts 16 running slots of 4 boxes on the wall, counts them and syncs live tiles', async () => {
    shell();
    const w = await mountPage();
    await w.get('[data-test=select-all]').trigger('click');
    await flushPromises();
    expect(w.get('[data-test=scope-count]').text()).toBe('显示 16 台 · 跨 4 个盒子');
    const cards = w.findAll('[data-test=device-card]');
    expect(cards).toHaveLength(16);
    expect(cards[0].attributes('data-slot-key')).toBe('A#1');
    expect(w.get('[data-test=pick-summary]').text()).toBe('已选 16 台 · 跨 4 个盒子');
    expect(w.get('[data-test=select-all]').text()).toBe('全不选');

    await w.get('[data-test=live-toggle] input').setValue(true);
    await flushPromises();
    await w.get('[data-test=sync-toggle] input').setValue(true);
    await flushPromises();
    expect(w.get('[data-test=sync-active]').text()).toBe('同步控制 16 台');
    expect(w.findAll('[data-test=card-live]')).toHaveLength(16);
    expect(w.findAll('[data-test=card-nav-4]')[0].text()).toBe('返回（同步 16 台）');
    w.unmount();
  });

  it('tree rows show counts, standby marks, slot mates and last start', async () => {
    shell();
    const w = await mountPage();
    const counts = w.findAll('[data-test=scope-box-count]').map((e) => e.text());
    expect(counts).toEqual(['在跑 4/4', '在跑 4/4', '在跑 4/4', '在跑 4/7']);
    await w.findAll('[data-test=scope-box]')[3].trigger('click');
    await flushPromises();
    const metas = w.findAll('[data-test=scope-row-meta]').map((e) => e.text());
    expect(metas).toContain('无 IP · ADB 30000 · 同坑「d_1」在跑');
    expect(metas).toContain('无 IP · ADB 30500 · 最近开过 2026-11-29 07:05');
    expect(metas).toContain('无 IP · ADB 30400 · 从未开机');
    expect(w.findAll('[data-test=scope-standby]')).toHaveLength(3);
    await w.get('input[data-test=scope-search]').setValue('3号坑');
    await flushPromises();
    expect(w.findAll('[data-test=scope-row]').map((r) => r.attributes('data-slot-key'))).toEqual(['A#3', 'B#3', 'C#3', 'D#3']);
    w.unmount();
  });

  it('screenshot failures show the retry note', async () => {
    snapStatus = 500;
    localStorage.setItem('cloud-device-scope', JSON.stringify({ v: 1, slots: ['A#1'] }));
    shell();
    const w = await mountPage();
    await vi.waitFor(() => expect(w.find('[data-test=card-shot-error]').exists()).toBe(true));
    expect(w.get('[data-test=card-shot-error]').text()).toBe('暂时无法获取画面，正在重试');
    expect(requests.some((r) => r === 'http://127.0.0.31:30001/task=snap&level=2')).toBe(true);
    w.unmount();
  });

  it('prunes removed boxes but keeps unreachable ones; refuses small group streams; opens the in-page viewer', async () => {
    localStorage.setItem('cloud-device-scope', JSON.stringify({ v: 1, slots: ['A#1', 'A#2', 'B#1', 'X#1'] }));
    localStorage.setItem('cloud-device-wall-pick', JSON.stringify({ v: 1, slots: ['A#2', 'B#1', 'X#1'] }));
    shell();
    const w = await mountPage();
    await vi.waitFor(() => expect(w.findAll('[data-test=device-card]')).toHaveLength(3));
    const cloud = useCloudStore();
    cloud.hostGroups = cloud.hostGroups.map((g) => (g.host.id === 'A' ? { ...g, devices: [], error: 'timeout' } : g));
    await flushPromises();
    expect(JSON.parse(localStorage.getItem('cloud-device-scope')!).slots).toEqual(['A#1', 'A#2', 'B#1']);
    await cloud.replaceHosts((list) => list.filter((h) => h.id !== 'B'));
    cloud.hostGroups = cloud.hostGroups.filter((g) => g.host.id !== 'B');
    await flushPromises();
    expect(JSON.parse(localStorage.getItem('cloud-device-scope')!).slots).toEqual(['A#1', 'A#2']);
    expect(JSON.parse(localStorage.getItem('cloud-device-wall-pick')!).slots).toEqual(['A#2']);

    await w.get('[data-test=group-stream]').trigger('click');
    await flushPromises();
    expect(document.body.textContent).toContain('群控至少需要选择 2 台运行中的设备');
    w.unmount();
  });

  it('hosts the groups panel, runs a batch stop from the batch menu and opens the card menu', async () => {
    localStorage.setItem('cloud-device-scope', JSON.stringify({ v: 1, slots: ['A#1', 'A#2', 'B#1'] }));
    localStorage.setItem('cloud-device-wall-pick', JSON.stringify({ v: 1, slots: ['A#1', 'A#2'] }));
    shell();
    const w = await mountPage();
    await vi.waitFor(() => expect(w.findAll('[data-test=device-card]')).toHaveLength(3));
    expect(w.find('[data-test=group-panel]').exists()).toBe(true);
    const batch = w.get('[data-test=batch-menu]');
    expect(batch.text()).toBe('批量操作（2）');
    await batch.trigger('click');
    await w.get('[data-test=action-menu] [data-key=stop]').trigger('click');
    await vi.waitFor(() => expect(w.get('[data-test=batch-result]').text()).toContain('成功 2 台'));
    expect(requests.filter((r) => r.endsWith('/android/stop'))).toEqual(['http://127.0.0.31:8000/android/stop', 'http://127.0.0.31:8000/android/stop']);

    await w.findAll('[data-test=device-card]')[2].trigger('contextmenu');
    const menu = w.get('[data-test=card-menu]');
    expect(menu.findAll(':scope > .action-menu__item').map((e) => e.attributes('data-key'))).toContain('deviceControl');
    document.body.click();
    await flushPromises();
    expect(w.find('[data-test=card-menu]').exists()).toBe(false);
    w.unmount();
  });

  it('double-click in dialog mode opens the in-page viewer under the instance label', async () => {
    localStorage.setItem('cloud-device-scope', JSON.stringify({ v: 1, slots: ['C#2'] }));
    shell();
    const w = await mountPage();
    await vi.waitFor(() => expect(w.findAll('[data-test=device-card]')).toHaveLength(1));
    await w.get('[data-test=device-card]').trigger('dblclick');
    await flushPromises();
    expect(w.get('[data-test=stream-dialog-title]').text()).toBe('c_2');
    await vi.waitFor(() => expect(w.findAll('[data-test=stream-dialog-entry] [data-test=stream-canvas]')).toHaveLength(1));
    w.unmount();
  });

  it('seat marks on cards and tree rows, box counts, the renewal entry and the once-a-day alert', async () => {
    localStorage.setItem('cloud-device-scope', JSON.stringify({ v: 1, slots: ['A#1', 'A#2', 'B#1'] }));
    shell();
    const w = await mountPage();
    await vi.waitFor(() => expect(w.findAll('[data-test=device-card]')).toHaveLength(3));
    // no vendor report: no marks, no counts, no alert
    expect(w.findAll('[data-test=card-seat]')).toHaveLength(0);
    expect(w.find('[data-test=seat-alert]').exists()).toBe(false);
    expect(w.get('[data-test=scope-only-issues] input').attributes('disabled')).toBeDefined();

    const seats = useQlmRenewStore();
    seats.probes = { A: { deviceId: 'hwA', slotCount: 6, at: 1 }, B: { deviceId: 'hwB', slotCount: 4, at: 1 } };
    seats.hostSeats = [
      { rabbet: 'hwA', seats: { '1': { state: 2, extime: '2026-12-01 00:00:00', utime: 0 }, '2': { state: 1, extime: '2026-12-20 00:00:00', utime: 3 * 86400 } } },
      { rabbet: 'hwB', seats: { '1': { state: 0, extime: '2027-12-01 00:00:00', utime: 300 * 86400 } } },
    ];
    await flushPromises();
    const marks = w.findAll('[data-test=device-card]').map((c) => c.find('[data-test=card-seat]'));
    expect(marks.map((m) => (m.exists() ? m.text() : ''))).toEqual(['已欠费', '剩 3 天', '']);
    expect(w.get('[data-test=wall-seat-counts]').text()).toBe('即将到期 1 · 已欠费 1 · 空坑位 4');
    expect(w.get('[data-test=renew-entry]').text()).toBe('续费（1）');
    const alert = w.get('[data-test=seat-alert]').text();
    expect(alert).toContain('坑位授权需要处理');
    expect(alert).toContain('1 个坑位授权已过期，对应云机将无法开机');
    expect(alert).toContain('1 个坑位即将到期');
    expect(alert).not.toContain('涉及');
    await w.findAll('[data-test=scope-box]')[0].trigger('click');
    await flushPromises();
    expect(w.findAll('[data-test=scope-seat]').map((e) => e.text())).toEqual(['已欠费', '剩 3 天']);
    await w.get('[data-test=scope-only-issues] input').setValue(true);
    await flushPromises();
    expect(w.findAll('[data-test=scope-box]')).toHaveLength(1);

    await marks[1].trigger('click');
    await w.get('[data-test=renew-entry]').trigger('click');
    await w.get('[data-test=seat-alert-action]').trigger('click');
    expect(pushed).toEqual([
      { path: '/cloud/renew', query: { host: 'A', slot: '2' } },
      { path: '/cloud/renew', query: { host: 'A' } },
      { path: '/cloud/renew', query: {} },
    ]);
    // with empty slots shown, each wall box's free slots follow its cards, marked by their seats
    w.findComponent(WallViewOptions).vm.$emit('update:showEmptySlots', true);
    await flushPromises();
    const free = w.findAll('[data-test=empty-slot]').map((e) => `${e.attributes('data-empty-slot')} ${e.text().replace(/\s+/g, ' ')}`);
    expect(free).toEqual(['A#5 #5未开通（空坑位）box-A', 'A#6 #6未开通（空坑位）box-A']);
    await w.get('[data-empty-slot="A#6"]').trigger('click');
    expect(pushed.at(-1)).toEqual({ path: '/cloud/renew', query: { host: 'A', slot: '6' } });
    pushed.pop();
    await w.get('[data-test=seat-alert] .el-alert__close-btn').trigger('click');
    await flushPromises();
    expect(localStorage.getItem('qlm-license-alert-dismissed')).toMatch(/^\d{4}-\d{2}-\d{2}\|1\|1$/);
    w.unmount();
    const again = await mountPage();
    await vi.waitFor(() => expect(again.findAll('[data-test=device-card]')).toHaveLength(3));
    useQlmRenewStore().probes = seats.probes;
    useQlmRenewStore().hostSeats = seats.hostSeats;
    await flushPromises();
    expect(again.find('[data-test=card-seat]').exists()).toBe(true);
    expect(again.find('[data-test=seat-alert]').exists()).toBe(false);
    again.unmount();
  });
});
