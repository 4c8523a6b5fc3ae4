import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import { installShell, removeShell } from '../../../../test/fakeShell';
import VpcPage from '../index.vue';

let calls: [string, Record<string, unknown>][];
let failSave = false;
let wrapper: VueWrapper | null = null;
const stored = [
  { id: 'a', ip: '1.2.3.4', port: '8080', username: 'U', password: 'P', expTime: null, groupId: 'group-1', remarks: 'r', createDate: 'c', updateDate: 'u' },
];

async function settle() {
  for (let i = 0; i < 5; i += 1) await flushPromises();
}

const body = () => document.body.textContent ?? '';
const el = <T extends Element = HTMLElement>(sel: string) => document.body.querySelector(sel) as T;

async function typeInto(sel: string, value: string) {
  const input = el<HTMLInputElement | HTMLTextAreaElement>(sel);
  input.value = value;
  input.dispatchEvent(new Event('input'));
  await settle();
}

beforeEach(async () => {
  vi.stubEnv('TZ', 'Asia/Shanghai');
  localStorage.clear();
  calls = [];
  failSave = false;
  installShell((cmd, args) => {
    calls.push([cmd, args]);
    if (cmd === 'list_vpc') return stored;
    if (cmd === 'list_vpc_groups') return [{ id: 'group-1', name: 'G1', ipCount: 1 }];
    if (cmd === 'batch_save_vpc') return (args.records as unknown[]).length - 1;
    if (cmd === 'save_vpc' && failSave) throw 'KEYRING|系统钥匙串读写失败';
    return null;
  });
  wrapper = mount(VpcPage, { global: { plugins: [ElementPlus] }, attachTo: document.body });
  await settle();
});
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  removeShell();
  vi.unstubAllEnvs();
  document.body.innerHTML = '';
});

describe('the proxies page', () => {
  it('loads lines and groups together, imports in one call and counts duplicates', async () => {
    expect(calls.slice(0, 2).map((c) => c[0]).sort()).toEqual(['list_vpc', 'list_vpc_groups']);
    el('[data-test=bulk]').click();
    await settle();
    expect(body()).toContain('支持格式（每行一条）');
    await typeInto('textarea[data-test=bulk-text]', 'hello');
    el('[data-test=bulk-ok]').click();
    await settle();
    expect(body()).toContain('第 1 行无法解析：hello');
    await typeInto('textarea[data-test=bulk-text]', 'U1:P1@1.2.3.4:8080\n1.2.3.6|8082|U3|P3|20260919\n1.2.3.4:8080:U9:P9');
    expect(el('[data-test=bulk-parsed]').textContent).toContain('已解析 3 条线路');
    el('[data-test=bulk-ok]').click();
    await settle();
    const batch = calls.find((c) => c[0] === 'batch_save_vpc')![1].records as Record<string, unknown>[];
    expect(batch.map((r) => [r.ip, r.port, r.username, r.password, r.expTime, r.groupId])).toEqual([
      ['1.2.3.4', '8080', 'U1', 'P1', null, null],
      ['1.2.3.6', '8082', 'U3', 'P3', '2026-09-19 00:00:00', null],
      ['1.2.3.4', '8080', 'U9', 'P9', null, null],
    ]);
    expect(body()).toContain('已导入 2 条线路，跳过 1 条重复');
    expect(calls.filter((c) => c[0] === 'list_vpc')).toHaveLength(2);
    expect(localStorage.length).toBe(0);
  });

  it('refuses a blank form, keeps the dialog open on a failed save and never stores records in the page', async () => {
    el('[data-test=create]').click();
    await settle();
    await typeInto('input[data-test=f-port]', '8080');
    el('[data-test=f-ok]').click();
    await settle();
    expect(body()).toContain('IP 和端口不能为空');
    await typeInto('input[data-test=f-ip]', ' 9.9.9.9 ');
    await typeInto('input[data-test=f-port]', ' 8080 ');
    failSave = true;
    el('[data-test=f-ok]').click();
    await settle();
    expect(body()).toContain('KEYRING|系统钥匙串读写失败');
    const sent = calls.find((c) => c[0] === 'save_vpc')![1].record as Record<string, unknown>;
    expect(sent).toMatchObject({ ip: '9.9.9.9', port: '8080', username: '', password: '', groupId: null });
    expect(el<HTMLElement>('[data-test=vpc-edit]').closest('.el-overlay')?.getAttribute('style') ?? '').not.toContain('display: none');
    expect(localStorage.getItem('vpc-records')).toBeNull();
  });
});
