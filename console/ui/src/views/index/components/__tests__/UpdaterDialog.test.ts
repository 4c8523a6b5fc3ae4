import { afterEach, describe, expect, it } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import { createPinia, setActivePinia } from 'pinia';
import UpdaterDialog from '../UpdaterDialog.vue';
import { i18n } from '../../../../locales';
import { useUpdaterStore } from '../../../../store/modules/updater';
import { installShell, removeShell } from '../../../../test/fakeShell';

const REFUSAL = '安装失败：当前程序不在可替换的安装目录中（/opt/build/console/src）';
const release = { versionName: '0.1.8', versionCode: 1008, releaseDate: null, notes: null, fileSize: null, downloadUrl: null };
const offered = { hasUpdate: true, force: false, latest: release, skipped: false, throttled: false, reason: null };

let wrapper: VueWrapper | null = null;
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  removeShell();
  i18n.global.locale.value = 'zh';
});

const title = () => document.body.querySelector('.el-dialog__title')?.textContent?.trim() ?? '';
const banner = () => document.body.querySelector('[data-test=updater-error]')?.textContent?.trim() ?? '';

// The dialog after a manual check (failing, or offering 0.1.8) and, when asked, 立即更新 refused by the console.
async function open(step: 'check' | 'install', locale: 'zh' | 'en') {
  i18n.global.locale.value = locale;
  installShell((cmd) => {
    if (cmd === 'updater_check') {
      if (step === 'check') throw 'network error';
      return offered;
    }
    if (cmd === 'updater_busy_state') return { streaming: 0, detail: '' };
    if (cmd === 'updater_download_and_install') return { ok: false, message: REFUSAL };
    if (cmd === 'updater_state') return { channel: 'stable', skippedVersion: null, lastCheckAt: null, installId: 'id' };
    return null;
  });
  const pinia = createPinia();
  setActivePinia(pinia);
  const updater = useUpdaterStore();
  await updater.check({ manual: true });
  if (step === 'install') await updater.install();
  wrapper = mount(UpdaterDialog, { global: { plugins: [pinia, i18n, ElementPlus] }, attachTo: document.body });
  for (let i = 0; i < 5; i += 1) await flushPromises();
}

describe('updater dialog', () => {
  it.each([
    ['check', 'zh', '更新检查失败', 'network error'],
    ['install', 'zh', '安装失败', REFUSAL],
    ['install', 'en', 'Install failed', REFUSAL],
  ] as const)('a failed %s (%s) is titled %s and shows the console text', async (step, locale, want, text) => {
    await open(step, locale);
    expect([title(), banner()]).toEqual([want, text]);
  });
});
