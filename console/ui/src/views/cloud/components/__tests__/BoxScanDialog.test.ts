import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import { createPinia, setActivePinia } from 'pinia';
import BoxScanDialog from '../BoxScanDialog.vue';
import { i18n } from '../../../../locales';
import { resetBoxHealth } from '../../../../api/box/health';
import type { HostConfig } from '../../../../api/box/types';
import { useCloudStore } from '../../../../store/modules/cloud';
import { installShell, removeShell } from '../../../../test/fakeShell';

const hit = (ip: string, device_id = '') => ({ ip, port: 8000, device_id, model: 'p1', version: 'v', hwaddr: 'm', cpuload: '1%', cputemp: 40 });

// A console whose box directory refuses addresses as the real one does, and whose scan answers `hits`.
function console_(rows: HostConfig[], hits: unknown) {
  const saved = [...rows];
  const { invoke } = installShell((cmd, args) => {
    if (cmd === 'list_hosts') return [...saved];
    if (cmd === 'local_network') return { preferred: { ip: '127.0.0.1', cidr: '127.0.0.0/24' }, alternatives: [] };
    if (cmd === 'scan_hosts') {
      if (typeof hits === 'string') throw hits;
      return hits;
    }
    if (cmd === 'upsert_host') {
      const h = args.host as HostConfig;
      if (h.ip.split('.').some((p) => Number(p) > 255)) throw `invalid ip: ${h.ip}`;
      const i = saved.findIndex((r) => r.id === h.id);
      if (i >= 0) saved[i] = h;
      else saved.push(h);
    }
    if (cmd === 'delete_host') {
      const i = saved.findIndex((r) => r.id === args.id);
      if (i >= 0) saved.splice(i, 1);
    }
    return null;
  });
  return { saved, invoke };
}

// The table keeps its observers in reactive state, which the test DOM's observers do not allow; nothing here
// depends on sizes or mutations.
class NoObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
  takeRecords() {
    return [];
  }
}

let wrapper: VueWrapper | null = null;
async function open() {
  const pinia = createPinia();
  setActivePinia(pinia);
  await useCloudStore().loadHosts();
  wrapper = mount(BoxScanDialog, { props: { modelValue: true }, global: { plugins: [pinia, i18n, ElementPlus] }, attachTo: document.body });
  await settle();
  return wrapper;
}

async function settle() {
  for (let i = 0; i < 5; i += 1) await flushPromises();
}

const q = (sel: string) => document.body.querySelector(sel) as HTMLElement;
const message = () => document.body.querySelector('[data-test=scan-message]')?.textContent?.trim() ?? '';
const statuses = () => [...document.body.querySelectorAll('[data-status]')].map((e) => e.getAttribute('data-status'));
async function click(sel: string) {
  q(sel).click();
  await settle();
}
async function typeIp(ip: string) {
  const input = q('input[data-test=manual-ip]') as HTMLInputElement;
  input.value = ip;
  input.dispatchEvent(new Event('input'));
  await settle();
}

beforeEach(() => {
  const g = globalThis as Record<string, unknown>;
  g.MutationObserver = NoObserver;
  g.ResizeObserver = NoObserver;
  resetBoxHealth();
  localStorage.clear();
});
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  removeShell();
});

const configured: HostConfig[] = [
  { id: 'HW-A', name: 'A', ip: '10.0.0.5', port: 8000, deviceId: 'HW-A' },
  { id: 'HW-M', name: 'M', ip: '10.0.0.9', port: 8000, deviceId: 'HW-M' },
  { id: '10.0.0.7:8000', name: '手动', ip: '10.0.0.7', port: 8000, deviceId: null },
];

describe('box scan dialog', () => {
  it('tags every row and reports the conflict; completing a hand-entered box gives it the device id', async () => {
    const { saved } = console_(configured, [hit('10.0.0.5', 'HW-A'), hit('10.0.0.6', 'HW-M'), hit('10.0.0.7', 'HW-7'), hit('10.0.0.20', 'D'), hit('10.0.0.21', 'D'), hit('10.0.0.30')]);
    const w = await open();
    expect((q('input[data-test=scan-subnet]') as HTMLInputElement).value).toBe('10.0.0.0/24');
    await click('[data-test=scan-start]');
    expect(statuses()).toEqual(['configured', 'moved', 'adopt', 'new', 'conflict', 'new']);
    expect(message()).toBe('发现 6 台盒子，其中 1 条 deviceId 重复，请人工确认');
    await click('[data-test="act-10.0.0.7"]');
    expect(message()).toBe('手动 已补全硬件信息');
    expect(saved.map((h) => h.id)).toEqual(['HW-A', 'HW-M', 'HW-7']);
    expect(useCloudStore().activeHostId).toBe('HW-7');
    expect(w.emitted('added')).toEqual([['HW-7']]);
  });

  it('a batch of two new boxes and a moved one reports each kind and makes the first new box active', async () => {
    const { saved } = console_(configured, [hit('10.0.0.6', 'HW-M'), hit('10.0.0.40', 'N1'), hit('10.0.0.41')]);
    await open();
    await click('[data-test=scan-start]');
    expect(message()).toBe('发现 3 台盒子，1 台盒子 IP 已变化，请点击「更新 IP」');
    await click('[data-test=scan-select-all]');
    await click('[data-test=scan-batch-add]');
    expect(message()).toBe('已批量保存 3 台盒子：新增 2 台、更新 1 台');
    expect(saved.map((h) => [h.id, h.name, h.ip])).toEqual([
      ['HW-A', 'A', '10.0.0.5'],
      ['HW-M', 'M', '10.0.0.6'],
      ['10.0.0.7:8000', '手动', '10.0.0.7'],
      ['N1', '盒子-40', '10.0.0.40'],
      ['10.0.0.41:8000', '盒子-41', '10.0.0.41'],
    ]);
    expect(useCloudStore().activeHostId).toBe('N1');
  });

  it.each<[string, string, string, string[]]>([
    ['a malformed address', '10.0.0', '请输入正确的 IPv4 地址', ['HW-A', 'HW-M', '10.0.0.7:8000']],
    ['an address the console refuses', '192.168.1.300', 'invalid ip: 192.168.1.300', ['HW-A', 'HW-M', '10.0.0.7:8000']],
    ['a new address', '10.0.0.77', '10.0.0.77 已添加', ['HW-A', 'HW-M', '10.0.0.7:8000', '10.0.0.77:8000']],
  ])('manual entry of %s', async (_n, ip, said, ids) => {
    const { saved } = console_(configured, []);
    await open();
    await typeIp(ip);
    await click('[data-test=manual-add]');
    expect(message()).toBe(said);
    expect(saved.map((h) => h.id)).toEqual(ids);
    expect(useCloudStore().hosts.map((h) => h.id)).toEqual(ids);
  });

  it('manual entry of a configured address saves nothing and makes that box active', async () => {
    const { invoke } = console_(configured, []);
    const w = await open();
    await typeIp('10.0.0.9');
    await click('[data-test=manual-add]');
    expect(invoke.mock.calls.filter(([c]) => c === 'upsert_host')).toHaveLength(0);
    expect(useCloudStore().activeHostId).toBe('HW-M');
    expect(w.emitted('added')).toEqual([['HW-M']]);
  });

  it('a scan failure shows the console text and clears the rows', async () => {
    console_(configured, 'scan scope is too large; use /16 or narrower');
    await open();
    await click('[data-test=scan-start]');
    expect([message(), statuses()]).toEqual(['scan scope is too large; use /16 or narrower', []]);
  });
});
