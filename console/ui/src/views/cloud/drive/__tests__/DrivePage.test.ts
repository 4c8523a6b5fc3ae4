import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import { createPinia, setActivePinia } from 'pinia';
import DrivePage from '../index.vue';
import { i18n } from '../../../../locales';
import { resetDriveReady } from '../../../../api/drive/driveApi';
import { installShell, quietObservers, removeShell } from '../../../../test/fakeShell';

const file = (id: string, over: Record<string, unknown> = {}) => ({
  id, originalName: `${id}.bin`, name: `${id}.bin`, ext: 'bin', category: 'other', mime: '', size: 1536, sha256: 'a'.repeat(64),
  storagePath: '', thumbPath: null, thumbAbs: null, fileAbs: `/store/${id}.bin`, width: null, height: null, durationMs: null,
  fileMtime: null, source: 'upload', status: 'ready', createdAt: '2026-01-01 00:00:00', updatedAt: '', ...over,
});

let wrapper: VueWrapper | null = null;
const listeners = new Map<string, (e: { payload: unknown }) => void>();

const twoFiles = () => [file('f1'), file('p1', { category: 'apk', ext: 'apk', name: 'probe.apk' })];

function drive(status = 'ready', list = twoFiles()) {
  const uploads: string[][] = [];
  const shell = installShell((cmd, args) => {
    if (cmd === 'drive_runtime_status') return { status, error: null };
    if (cmd === 'drive_get_config') return { storageRoot: '/store', diskFreeBytes: 1000 };
    if (cmd === 'drive_category_stats') return [{ code: 'apk', count: 1, size: 2048 }, { code: 'other', count: 1, size: 1536 }];
    if (cmd === 'drive_list_files') return { list, total: list.length, page: 1, pageSize: 60 };
    if (cmd === 'drive_get_file')
      return { ...file('p1', { category: 'apk', ext: 'apk', name: 'probe.apk' }), apk: { appName: 'Probe App', packageName: 'com.probe', versionName: '1.2.3', versionCode: 42, iconPath: null, minSdk: 21, targetSdk: 30 } };
    if (cmd === 'drive_upload_files') {
      uploads.push(args.paths as string[]);
      return [];
    }
    if (cmd === 'list_hosts') return [];
    return null;
  });
  const api = (window as unknown as { __VORNALE__: { event: { listen: unknown } } }).__VORNALE__;
  api.event.listen = async (name: string, handler: (e: { payload: unknown }) => void) => {
    listeners.set(name, handler);
    return () => listeners.delete(name);
  };
  return { ...shell, uploads };
}

async function settle() {
  for (let i = 0; i < 8; i += 1) await flushPromises();
}

async function open() {
  const pinia = createPinia();
  setActivePinia(pinia);
  wrapper = mount(DrivePage, { global: { plugins: [pinia, i18n, ElementPlus] }, attachTo: document.body });
  await settle();
  return wrapper;
}

const q = (sel: string) => document.body.querySelector(sel) as HTMLElement;

beforeEach(() => {
  quietObservers();
  resetDriveReady();
  listeners.clear();
});
afterEach(() => {
  delete (globalThis as Record<string, unknown>).IntersectionObserver;
  wrapper?.unmount();
  wrapper = null;
  removeShell();
  document.body.innerHTML = '';
});

describe('drive page', () => {
  it('lists files with their sizes and shows package details', async () => {
    drive();
    await open();
    expect(q('[data-test=root]').textContent).toContain('存储目录:/store');
    expect(q('[data-test=file-f1]').textContent).toContain('1.5 KB · 其他');
    expect(q('[data-test=count]').textContent).toContain('共 2 项');
    q('[data-test=file-p1]').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    await settle();
    const detail = document.body.textContent ?? '';
    expect(detail).toContain('Probe App 1.2.3');
    expect(detail).toContain('1.2.3(42)');
    expect(detail).toContain('min 21 / target 30');
  });

  it('uploads a drop on the page and nothing for a drag that only passes over', async () => {
    const { uploads } = drive();
    await open();
    listeners.get('vornale://drag-over')?.({ payload: { position: { x: 0, y: 0 } } });
    await settle();
    expect(q('[data-test=drop-overlay]')).toBeTruthy();
    listeners.get('vornale://drag-leave')?.({ payload: null });
    await settle();
    expect(q('[data-test=drop-overlay]')).toBeNull();
    expect(uploads).toEqual([]);
    listeners.get('vornale://drag-drop')?.({ payload: { paths: ['/in/a', '/in/a', '/in/b'], position: { x: 0, y: 0 } } });
    await settle();
    expect(uploads).toEqual([['/in/a', '/in/b']]);
  });

  it('shows the start-up text while the drive initialises', async () => {
    const { invoke } = drive('initializing');
    await open();
    expect(invoke.mock.calls.some(([c]) => c === 'drive_list_files')).toBe(false);
    expect(document.body.textContent).toContain('云盘尚在初始化');
  });

  it("asks for a card's thumbnail only once the card comes near the view", async () => {
    const observers: { fire: (els: Element[]) => void; observed: Set<Element>; margin?: string }[] = [];
    (globalThis as Record<string, unknown>).IntersectionObserver = class {
      observed = new Set<Element>();
      margin?: string;
      constructor(cb: (entries: { target: Element; isIntersecting: boolean }[]) => void, opts?: { rootMargin?: string }) {
        this.margin = opts?.rootMargin;
        observers.push({ fire: (els) => cb(els.map((target) => ({ target, isIntersecting: true }))), observed: this.observed, margin: this.margin });
      }
      observe(el: Element) {
        this.observed.add(el);
      }
      unobserve(el: Element) {
        this.observed.delete(el);
      }
      disconnect() {
        this.observed.clear();
      }
    };
    const ids = ['a', 'b', 'c', 'd', 'e', 'f'];
    drive('ready', ids.map((id) => file(id, { category: 'image', thumbAbs: `/store/thumbs/${id}.jpg` })));
    await open();
    const thumbs = () => [...document.body.querySelectorAll('img[data-test=thumb]')].map((i) => i.getAttribute('src'));
    expect(document.body.querySelectorAll('.file-card')).toHaveLength(6);
    expect(thumbs()).toEqual([]);
    expect(observers).toHaveLength(1);
    expect(observers[0].margin).toBeTruthy();
    observers[0].fire([q('[data-test=file-a]'), q('[data-test=file-b]')]);
    await settle();
    expect(thumbs()).toEqual(['/store/thumbs/a.jpg', '/store/thumbs/b.jpg']);
    // The cards already shown stop being watched; the rest still are.
    expect(observers[0].observed.size).toBe(4);
  });

  it('keeps the page beneath the push dialog in a layer of its own and the table as high while a search narrows it', async () => {
    drive();
    await open();
    const card = () => q('.drive-card');
    expect(card().classList.contains('drive-card--covered')).toBe(false);
    q('[data-test=file-f1]').click();
    await settle();
    q('[data-test=push]').click();
    await settle();
    expect(card().classList.contains('drive-card--covered')).toBe(true);
    const table = q('[data-test=push-table]');
    Object.defineProperty(table, 'clientHeight', { configurable: true, value: 312 });
    const search = q('input[data-test=push-search]') as HTMLInputElement;
    const type = async (v: string) => {
      search.value = v;
      search.dispatchEvent(new Event('input', { bubbles: true }));
      await settle();
    };
    // A lone "#" matches nothing; the table keeps the height it had when the search began.
    await type('#');
    expect(table.style.minHeight).toBe('312px');
    expect(table.textContent).toContain('没有匹配的云机「#」');
    await type('#5');
    expect(table.style.minHeight).toBe('312px');
    await type('');
    expect(table.style.minHeight).toBe('');
    [...document.body.querySelectorAll<HTMLElement>('.el-dialog__footer button')].find((b) => b.textContent?.trim() === '取消')!.click();
    await settle();
    expect(card().classList.contains('drive-card--covered')).toBe(false);
  });
});
