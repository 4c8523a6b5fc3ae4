import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import ElementPlus from 'element-plus';
import { i18n } from '../../../../locales';
import { installShell, removeShell } from '../../../../test/fakeShell';
import AccountCard from '../components/AccountCard.vue';

let calls: [string, Record<string, unknown>][];
let loginAnswer: () => unknown;
let wrapper: VueWrapper | null = null;

async function settle() {
  for (let i = 0; i < 6; i += 1) await flushPromises();
}
const body = () => document.body.textContent ?? '';
const el = (sel: string) => document.body.querySelector(sel) as HTMLElement;
async function typeInto(sel: string, value: string) {
  const input = el(sel) as HTMLInputElement;
  input.value = value;
  input.dispatchEvent(new Event('input'));
  await settle();
}

beforeEach(async () => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  calls = [];
  loginAnswer = () => {
    throw 'QLM|202|请输入短信验证码';
  };
  const pinia = createPinia();
  setActivePinia(pinia);
  installShell((cmd, args) => {
    calls.push([cmd, args]);
    if (cmd === 'qlm_account_login') return loginAnswer();
    if (cmd === 'qlm_send_vcode') return 'vk-1';
    if (cmd === 'qlm_account_get') return { account: null, hasCredential: false };
    return [];
  });
  wrapper = mount(AccountCard, { global: { plugins: [pinia, i18n, ElementPlus] }, attachTo: document.body });
  await settle();
});
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  removeShell();
  vi.useRealTimers();
  document.body.innerHTML = '';
});

describe('the vendor account card', () => {
  it('checks the form, asks for the SMS code on 202, counts down the resend and saves', async () => {
    await typeInto('input[data-test=qlm-pwd]', 'pw');
    el('[data-test=qlm-save]').click();
    await settle();
    expect(el('[data-test=account-error]').textContent).toBe('账号、密码或选择项不完整');
    expect(calls).toEqual([]);
    await typeInto('input[data-test=qlm-uname]', ' 13800138000 ');
    el('[data-test=qlm-save]').click();
    await settle();
    expect(calls[0]).toEqual(['qlm_account_login', { uname: '13800138000', pwd: 'pw', vcode: null, vkey: null }]);
    expect(el('[data-test=account-error]').textContent).toBe('该账号需要短信验证码，请填写后重试');
    expect(el('[data-test=sms-row]')).not.toBeNull();
    el('[data-test=send-vcode]').click();
    await settle();
    expect(calls[1]).toEqual(['qlm_send_vcode', { phone: '13800138000' }]);
    expect(body()).toContain('验证码已发送');
    await vi.advanceTimersByTimeAsync(1000);
    expect(el('[data-test=send-vcode]').textContent?.trim()).toBe('59s');
    expect((el('[data-test=send-vcode]') as HTMLButtonElement).disabled).toBe(true);
    await typeInto('input[data-test=qlm-vcode]', '246810');
    loginAnswer = () => ({ uname: '13800138000', uid: '1', spid: 's', tokenExpireAtMs: null, score: null, lastLoginAt: null, lastSyncAt: null });
    el('[data-test=qlm-save]').click();
    await settle();
    expect(calls[2]).toEqual(['qlm_account_login', { uname: '13800138000', pwd: 'pw', vcode: '246810', vkey: 'vk-1' }]);
    expect(body()).toContain('账号已保存，密码摘要已写入系统钥匙串');
    expect(el('[data-test=uname]').textContent).toBe('13800138000');
    expect(el('[data-test=score]').textContent).toBe('-');
  });

  it('shows the keyring failure in the card', async () => {
    loginAnswer = () => {
      throw 'QLM|KEYRING|Secret Service unavailable';
    };
    await typeInto('input[data-test=qlm-uname]', 'u');
    await typeInto('input[data-test=qlm-pwd]', 'pw');
    el('[data-test=qlm-save]').click();
    await settle();
    expect(el('[data-test=account-error]').textContent).toBe('系统钥匙串读写失败');
    expect(document.body.querySelector('[data-test=sms-row]')).toBeNull();
  });
});
