import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import { createPinia } from 'pinia';
import UploadCertDialog from '../UploadCertDialog.vue';
import UploadFileDrawer from '../UploadFileDrawer.vue';
import { installShell, quietObservers, removeShell } from '../../../test/fakeShell';
import type { SettingsTarget } from '../../../api/devices/settings/targets';

const listeners = new Map<string, (e: { payload: unknown }) => void>();
const target = { name: 'alpha', label: 'alpha', apiPort: '9082', androidType: 'V3', host: { id: 'b', name: 'b', ip: '127.0.0.9', port: 8000 } } as unknown as SettingsTarget;

// A console whose read_local_file answers the named files' bytes and refuses anything else.
function desktop(files: Record<string, string>) {
  const reads: string[] = [];
  installShell((cmd, args) => {
    if (cmd !== 'read_local_file') return null;
    const path = String(args.path);
    reads.push(path);
    if (!(path in files)) throw '只能上传文件，不支持文件夹（请先压缩）';
    return { name: path.split('/').pop(), mime: 'application/octet-stream', dataB64: Buffer.from(files[path]).toString('base64') };
  });
  const api = (window as unknown as { __VORNALE__: { event: { listen: unknown } } }).__VORNALE__;
  api.event.listen = async (name: string, handler: (e: { payload: unknown }) => void) => {
    listeners.set(name, handler);
    return () => listeners.delete(name);
  };
  return reads;
}

let wrapper: VueWrapper | null = null;
async function settle() {
  for (let i = 0; i < 6; i += 1) await flushPromises();
}
async function drop(paths: string[]) {
  listeners.get('vornale://drag-over')?.({ payload: { position: { x: 0, y: 0 } } });
  await settle();
  const hovering = !!document.body.querySelector('.file-pick--dragging');
  listeners.get('vornale://drag-drop')?.({ payload: { paths, position: { x: 0, y: 0 } } });
  await settle();
  return hovering;
}
const text = (sel: string) => document.body.querySelector(sel)?.textContent?.trim() ?? '';
const messages = () => [...document.body.querySelectorAll('.el-message__content')].map((e) => e.textContent);

beforeEach(() => {
  quietObservers();
  listeners.clear();
});
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  removeShell();
  document.body.innerHTML = '';
});

describe('desktop drops on the instance dialogs', () => {
  it('the certificate dialog keeps one dropped file: a second replaces it, other types are refused, failures say so', async () => {
    const reads = desktop({ '/d/kb.xml': '<kb/>', '/d/kb.pem': 'pem', '/d/kb.txt': 'txt' });
    wrapper = mount(UploadCertDialog, { props: { open: true, targets: [target] }, global: { plugins: [createPinia(), ElementPlus] }, attachTo: document.body });
    await settle();
    expect(await drop(['/d/kb.xml'])).toBe(true);
    expect(text('[data-test=cert-file]')).toBe('kb.xml');
    await drop(['/d/kb.txt']);
    expect(messages()).toContain('仅支持 .cert / .xml / .pem 格式');
    expect(text('[data-test=cert-file]')).toBe('kb.xml');
    await drop(['/d/kb.xml', '/d/kb.pem']);
    expect(text('[data-test=cert-file]')).toBe('kb.pem');
    await drop(['/d/folder']);
    expect(messages()).toContain('读取拖入的文件失败：只能上传文件，不支持文件夹（请先压缩）');
    expect(reads).toEqual(['/d/kb.xml', '/d/kb.txt', '/d/kb.xml', '/d/kb.pem', '/d/folder']);
  });

  it('the upload drawer lists every dropped file once it is open, and nothing while closed', async () => {
    const reads = desktop({ '/d/notes.txt': 'hello', '/d/app.apk': 'PK' });
    wrapper = mount(UploadFileDrawer, { props: { open: false, targets: [target] }, global: { plugins: [createPinia(), ElementPlus] }, attachTo: document.body });
    await settle();
    await drop(['/d/notes.txt']);
    expect(reads).toEqual([]);
    await wrapper.setProps({ open: true });
    await settle();
    await drop(['/d/notes.txt', '/d/app.apk']);
    expect(text('[data-test="upload-file-notes.txt"]')).toContain('等待');
    expect(text('[data-test="upload-file-app.apk"]')).toContain('等待安装');
    expect(text('[data-test=upload-run]')).toContain('2 个文件 × 1 台');
  });
});
