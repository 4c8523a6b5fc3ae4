import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import { createPinia, setActivePinia } from 'pinia';
import BackupDialog from '../BackupDialog.vue';
import type { BoxBackup } from '../../../../../api/backup/packages';
import { i18n } from '../../../../../locales';
import { EXPORT_CUT } from '../../../../../api/backup/routines';
import { installShell, removeShell } from '../../../../../test/fakeShell';

const host = { id: 'b1', name: 'box-1', ip: '127.0.0.9', port: 8000, deviceId: 'b1' };
const phones = [
  { name: 'alpha', androidType: 'V3', indexNum: 1 },
  { name: 'beta', indexNum: 2 },
];

let wrapper: VueWrapper | null = null;
async function open(props: { phones: typeof phones; preselectAll?: boolean; findDuplicate?: (n: string) => Promise<BoxBackup | null> }) {
  const pinia = createPinia();
  setActivePinia(pinia);
  wrapper = mount(BackupDialog, { props: { modelValue: false, host, ...props }, global: { plugins: [pinia, i18n, ElementPlus] }, attachTo: document.body });
  await wrapper.setProps({ modelValue: true });
  for (let i = 0; i < 5; i += 1) await flushPromises();
}

const q = (sel: string) => document.body.querySelector(sel) as HTMLElement | null;
const targetsOpen = () => !!q('[data-test=backup-targets] .el-collapse-item.is-active');

const setLocale = (l: 'zh' | 'en') => (i18n.global.locale.value = l);

beforeEach(() => setLocale('zh'));
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  setLocale('zh');
});

describe('backup dialog sections', () => {
  it('several preselected instances: the targets fold to their summary with 查看并调整', async () => {
    await open({ phones, preselectAll: true });
    const head = q('[data-test=backup-targets] .el-collapse-item__header')!.textContent!.replace(/\s+/g, ' ');
    expect(head).toContain('备份目标');
    expect(head).toContain('已选 2 / 2');
    expect(head).toContain('查看并调整');
    expect(targetsOpen()).toBe(false);
    q('[data-test=backup-targets] [data-test=adjust-targets]')!.click();
    await flushPromises();
    expect(targetsOpen()).toBe(true);
    expect(q('[data-test=backup-targets]')!.textContent).toContain('选择要备份的云机');
  });

  it.each([
    [{ phones: [phones[0]] }, 'alpha · 坑位 1'],
    [{ phones, preselectAll: false }, '已选 0 / 2'],
  ])('the targets show open for one instance or nothing preselected %#', async (props, summary) => {
    await open(props);
    expect(targetsOpen()).toBe(true);
    expect(q('[data-test=backup-targets] .el-collapse-item__header')!.textContent!.replace(/\s+/g, ' ')).toContain(summary);
  });

  it.each([
    ['zh', '了解备份内容', '备份包包含应用数据和设备信息。恢复后是否需要重新登录或验证，取决于应用。', '自定义备份文件名'],
    ['en', 'What a backup holds', 'The package holds app data and device information.', 'Custom file name'],
  ])('the contents explanation and the naming block fold (%s)', async (locale, title, text, naming) => {
    setLocale(locale as 'zh' | 'en');
    await open({ phones: [phones[0]] });
    const contents = q('[data-test=backup-contents]')!;
    expect(contents.querySelector('.el-collapse-item__header')!.textContent).toContain(title);
    expect(contents.querySelector('.el-collapse-item.is-active')).toBeNull();
    expect(contents.textContent).toContain(text);
    const namingBlock = q('[data-test=backup-naming]')!;
    expect(namingBlock.querySelector('.el-collapse-item__header')!.textContent).toContain(naming);
    expect(namingBlock.querySelector('input[data-test=backup-name]')).not.toBeNull();
  });

  it('shows the name check inside the name field, so the buttons below stay where a click that left the field lands', async () => {
    let found: (v: null) => void = () => {};
    await open({ phones: [phones[0]], findDuplicate: () => new Promise((r) => (found = r)) });
    const input = q('input[data-test=backup-name]') as HTMLInputElement;
    input.focus();
    input.value = 'before-upgrade';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.blur();
    await flushPromises();
    expect(input.closest('.el-input')!.textContent).toContain('正在检查重名…');
    expect(q('[data-test=backup-naming]')!.textContent!.split('正在检查重名…')).toHaveLength(2);
    found(null);
    await flushPromises();
    expect(q('[data-test=backup-naming]')!.textContent).not.toContain('正在检查重名…');
  });
});

describe('backup dialog buttons', () => {
  it('a press on 开始备份 or 取消 keeps the focus in the name field, so no blur check can move them before the release', async () => {
    await open({ phones: [phones[0]], findDuplicate: async () => null });
    for (const sel of ['[data-test=backup-start]', '[data-test=backup-cancel]']) {
      const press = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
      q(sel)!.dispatchEvent(press);
      expect(press.defaultPrevented, sel).toBe(true);
    }
  });
});

describe('a backup whose stream the box outage cut', () => {
  afterEach(() => removeShell());

  // The console's relays as a box outage leaves them: the export stream breaks after its first frames, the box
  // does not answer for a while, then lists the package it made meanwhile.
  function outage() {
    const box = { answering: true, store: [] as BoxBackup[] };
    const ok = (data: unknown) => ({ status: 200, contentType: 'application/json', text: JSON.stringify({ code: 200, msg: 'success', data }) });
    installShell(async (cmd, args) => {
      const r = args.request as { path: string };
      if (cmd === 'proxy_sse') {
        const channel = args.onFrame as { onmessage: (m: unknown) => void };
        for (const f of [{ stage: 'config', msg: 'config' }, { stage: 'gzip', msg: '压缩镜像', current: 0, total: 10 }]) channel.onmessage(`data: ${JSON.stringify(f)}`);
        box.answering = false;
        throw 'sse stream read failed: transfer closed with outstanding read data remaining';
      }
      if (cmd !== 'proxy_http') return null;
      if (!box.answering) throw 'error sending request: connection refused';
      return ok(r.path.startsWith('/backup') ? { list: box.store } : {});
    });
    return box;
  }

  it('shows 结果未知 with a Chinese reason, then settles when the box lists the package', async () => {
    const box = outage();
    await open({ phones: [phones[0]] });
    q('[data-test=backup-start]')!.click();
    const until = async (what: () => boolean) => {
      await vi.waitFor(() => expect(what()).toBe(true), { timeout: 20000, interval: 50 });
    };
    await until(() => !!q('[data-test=progress-error]'));
    expect(q('[data-test=progress-state]')!.textContent).toBe('结果未知');
    expect(q('[data-test=progress-error]')!.textContent).toContain(EXPORT_CUT);
    expect(document.body.textContent).not.toContain('sse stream');
    expect(q('[data-test=backup-settling]')).not.toBeNull();
    expect(wrapper!.emitted('update:modelValue')).toBeUndefined();

    box.store = [{ name: 'alpha-2026121806-k3x9a0.tar.gz', size: '532K', mtimestamp: 1797000000 }];
    box.answering = true;
    await until(() => !!wrapper!.emitted('done'));
    expect(wrapper!.emitted('done')).toEqual([[{ packageName: 'alpha-2026121806-k3x9a0' }]]);
    expect(wrapper!.emitted('update:modelValue')).toEqual([[false]]);
  }, 30000);
});
