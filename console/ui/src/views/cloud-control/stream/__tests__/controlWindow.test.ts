import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory, createRouter } from 'vue-router';
import { i18n } from '../../../../locales';
import { removeShell } from '../../../../test/fakeShell';
import StreamCanvas from '../../../../components/stream/StreamCanvas.vue';
import { createStore } from '../../../../store';
import { storeKey } from '../../../../utils/persist';
import ControlWindow from '../index.vue';

type Listener = (e: { payload: unknown }) => void;

// A console stand-in: the relay answers a port, the page events go to every window's listeners.
function installConsole() {
  const listeners = new Map<string, Listener[]>();
  const emitted: [string, unknown][] = [];
  const marks: string[] = [];
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    if (cmd === 'stream_relay_start') return { port: 40000, started: true };
    if (cmd === 'stream_trace_mark') {
      marks.push(`${args.mark} ${args.info ?? ''}`);
      return null;
    }
    throw new Error('unexpected ' + cmd);
  });
  const win = {
    onCloseRequested: async () => () => {},
    onResized: async () => () => {},
    isMinimized: async () => false,
    isMaximized: async () => false,
  };
  (window as unknown as { __VORNALE__: unknown }).__VORNALE__ = {
    core: { invoke, Channel: class {}, convertFileSrc: (p: string) => p },
    event: {
      listen: async (event: string, h: Listener) => {
        listeners.set(event, [...(listeners.get(event) ?? []), h]);
        return () => {};
      },
      emit: async (event: string, payload: unknown) => {
        emitted.push([event, payload]);
      },
      emitTo: async (target: string, event: string, payload: unknown) => {
        emitted.push([`${target}|${event}`, payload]);
      },
    },
    window: { getCurrentWindow: () => win },
    app: { getVersion: async () => '0.1.7' },
    label: 'cloud-control-10-0-0-2-5555',
  };
  const deliver = (event: string, payload: unknown) => (listeners.get(event) ?? []).forEach((h) => h({ payload }));
  return { emitted, marks, deliver };
}

// Pages of earlier cases are unmounted: each still hears the storage events of the window otherwise.
const opened: { unmount(): void }[] = [];

async function open(query: string) {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [{ path: '/cloud-control/stream', component: ControlWindow }],
  });
  await router.push('/cloud-control/stream?' + query);
  const wrapper = mount({ template: '<router-view />' }, { global: { plugins: [router, i18n, createStore()] } });
  opened.push(wrapper);
  await flushPromises();
  return wrapper;
}

afterEach(() => {
  opened.splice(0).forEach((w) => w.unmount());
  removeShell();
  vi.unstubAllGlobals();
  localStorage.clear();
  document.body.innerHTML = '';
});

describe('control window page', () => {
  it('keeps the group in step with the other windows and leaves it from its own button', async () => {
    const shell = installConsole();
    const w = await open('name=a&label=A&hostIp=10.0.0.2&adbPort=5555&group=10.0.0.2:5555,10.0.0.3:5555');
    const button = () => w.get('[data-test=cw-group]');
    expect(button().text()).toBe('群控 2');
    expect(w.get('[data-test=cw-back]').attributes('title')).toBe('返回（同步 2 台）');
    await button().trigger('click');
    expect(shell.emitted).toEqual([['stream-control-group', { op: 'remove', key: '10.0.0.2:5555' }]]);
    expect(button().text()).toBe('加入群控');
    expect(w.get('[data-test=cw-back]').attributes('title')).toBe('返回（仅本设备）');
    // Another window adds a member while this one is outside; the tooltip counts members less one.
    shell.deliver('stream-control-group', { op: 'add', key: '10.0.0.4:5555' });
    await flushPromises();
    expect(button().attributes('title')).toBe('点它把本窗口加入群控（与另外 1 台同步）');
    expect(shell.marks.some((m) => m.startsWith('grp_apply op=add;n=2;hasSelf=0'))).toBe(true);
    shell.deliver('stream-control-group', { op: 'set', members: ['10.0.0.2:5555', '10.0.0.3:5555', '10.0.0.4:5555'] });
    await flushPromises();
    expect(button().text()).toBe('群控 3');
    w.unmount();
    expect(shell.emitted.at(-1)).toEqual(['stream-control-group', { op: 'remove', key: '10.0.0.2:5555' }]);
  });

  it.each([
    ['name=a&hostIp=10.0.0.2', '缺少设备参数（hostIp / adbPort），请从设备墙重新打开'],
    // happy-dom has no WebCodecs: the viewer reports it and the page says so.
    ['name=a&hostIp=10.0.0.2&adbPort=5555', '当前运行环境不支持 WebCodecs，无法渲染投屏画面'],
  ])('%s shows a fatal message', async (query, text) => {
    installConsole();
    const w = await open(query);
    expect(w.get('[data-test=cw-fatal]').text()).toBe(text);
    expect(w.get('[data-test=cw-state]').text()).toBe('不可用');
  });

  it('outside the console it says a desktop client is needed', async () => {
    const w = await open('name=a&hostIp=10.0.0.2&adbPort=5555');
    expect(w.get('[data-test=cw-fatal]').text()).toBe('投屏需要桌面客户端运行（当前是浏览器调试环境）');
  });

  it('is covered while the main window is locked: from its start, and as the lock is set and lifted', async () => {
    // A viewer that starts: a decoder and a socket that never opens.
    vi.stubGlobal('VideoDecoder', class {});
    vi.stubGlobal('WebSocket', class {
      close() {}
    });
    const storeLock = (isLock: boolean) => {
      localStorage.setItem(storeKey('user'), JSON.stringify({ isLock }));
      window.dispatchEvent(new StorageEvent('storage', { key: storeKey('user') }));
    };
    storeLock(true);
    installConsole();
    const w = await open('name=a&label=A&hostIp=10.0.0.2&adbPort=5555');
    const covered = () => [w.find('[data-test=cw-lock-cover]').exists(), w.getComponent(StreamCanvas).props('inputLocked')];
    expect(covered()).toEqual([true, true]);
    storeLock(false);
    await flushPromises();
    expect(covered()).toEqual([false, false]);
    storeLock(true);
    await flushPromises();
    expect(covered()).toEqual([true, true]);
  });

  it('hands the console\'s shortcuts to the main window, and behind the lock does nothing with them', async () => {
    const storeLock = (isLock: boolean) => {
      localStorage.setItem(storeKey('user'), JSON.stringify({ isLock }));
      window.dispatchEvent(new StorageEvent('storage', { key: storeKey('user') }));
    };
    const shell = installConsole();
    await open('name=a&label=A&hostIp=10.0.0.2&adbPort=5555');
    const press = (code: string, key: string, mods: KeyboardEventInit) => {
      const e = new KeyboardEvent('keydown', { code, key, bubbles: true, cancelable: true, ...mods });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect([press('KeyL', '¬', { altKey: true }), press('KeyK', 'k', { ctrlKey: true }), press('KeyA', 'a', { ctrlKey: true })]).toEqual([true, true, false]);
    storeLock(true);
    await flushPromises();
    expect(press('KeyL', 'l', { altKey: true })).toBe(true);
    expect(shell.emitted).toEqual([
      ['main|console-shortcut', 'lock'],
      ['main|console-shortcut', 'search'],
    ]);
  });

  it('once the session it started under ends, is covered, lets go of input and closes itself', async () => {
    vi.stubGlobal('VideoDecoder', class {});
    vi.stubGlobal('WebSocket', class {
      close() {}
    });
    localStorage.setItem('vornale-auth-token', 'tok');
    installConsole();
    const close = vi.fn(async () => {});
    Object.assign((window as unknown as { __VORNALE__: { window: { getCurrentWindow(): object } } }).__VORNALE__.window.getCurrentWindow(), { close });
    const w = await open('name=a&label=A&hostIp=10.0.0.2&adbPort=5555');
    const covered = () => [w.find('[data-test=cw-lock-cover]').exists(), w.getComponent(StreamCanvas).props('inputLocked')];
    expect(covered()).toEqual([false, false]);
    // Another storage change with the session still there changes nothing.
    window.dispatchEvent(new StorageEvent('storage', { key: storeKey('setting') }));
    await flushPromises();
    expect([...covered(), close.mock.calls.length]).toEqual([false, false, 0]);
    localStorage.removeItem('vornale-auth-token');
    window.dispatchEvent(new StorageEvent('storage', { key: 'vornale-auth-token', oldValue: 'tok', newValue: null }));
    await flushPromises();
    expect([...covered(), close.mock.calls.length]).toEqual([true, true, 1]);
    window.dispatchEvent(new StorageEvent('storage', { key: storeKey('user') }));
    await flushPromises();
    expect(close).toHaveBeenCalledTimes(1);
  });
});
