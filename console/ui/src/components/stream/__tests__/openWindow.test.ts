import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises } from '@vue/test-utils';
import { removeShell } from '../../../test/fakeShell';
import { castControlGroup, closeControlWindows, openControlGroup, openControlWindow } from '../controlWindow';

const device = { name: 'n', label: 'L', hostIp: '10.0.0.2', adbPort: 5555 };
const LABEL = 'cloud-control-10-0-0-2-5555';

function installConsole(existing: { visible: boolean; minimized: boolean } | null, createFails = false) {
  const calls: [string, Record<string, unknown>][] = [];
  const setFocus = vi.fn(async () => {});
  const show = vi.fn(async () => {});
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, args]);
    if (cmd === 'plugin:window|get_all_windows') return existing ? ['main', LABEL] : ['main'];
    if (cmd === 'stream_window_chrome') throw new Error('refused');
    if (cmd === 'plugin:webview|create_webview_window' && createFails) throw new Error('boom');
    return null;
  });
  const handle = {
    isVisible: async () => existing?.visible ?? false,
    isMinimized: async () => existing?.minimized ?? false,
    setFocus,
    show,
  };
  (window as unknown as { __VORNALE__: unknown }).__VORNALE__ = {
    core: { invoke, Channel: class {}, convertFileSrc: (p: string) => p },
    event: { listen: async () => () => {}, emit: async (e: string, p: unknown) => void calls.push(['emit:' + e, p as never]), emitTo: async () => {} },
    window: {
      getWindow: () => handle,
      createWindow: async (label: string, options: Record<string, unknown>) => {
        await invoke('plugin:webview|create_webview_window', { label, ...options });
        return handle;
      },
    },
    app: { getVersion: async () => '' },
    label: 'main',
  };
  return { calls, setFocus, show };
}

afterEach(() => removeShell());

describe('opening control windows', () => {
  it.each([
    [{ visible: true, minimized: false }, 0],
    [{ visible: false, minimized: true }, 0],
    [{ visible: false, minimized: false }, 1], // left hidden by a failed presentation: presented again
  ])('an existing window %o is focused, and shown %d times', async (state, shown) => {
    const c = installConsole(state);
    expect(await openControlWindow(device)).toBe('focused');
    expect(c.setFocus).toHaveBeenCalledTimes(1);
    expect(c.show).toHaveBeenCalledTimes(shown);
    expect(c.calls.filter(([cmd]) => cmd === 'stream_window_hide_traffic_lights')).toHaveLength(shown);
    expect(c.calls.some(([cmd]) => cmd === 'plugin:webview|create_webview_window')).toBe(false);
  });

  it('creates a hidden window with the fallback chrome, then hides its title-bar buttons and shows it', async () => {
    const c = installConsole(null);
    expect(await openControlWindow(device, { group: ['10.0.0.2:5555', '10.0.0.3:5555'], placement: { x: 8, y: 16, width: 432, height: 500 } })).toBe('created');
    await flushPromises();
    const created = c.calls.find(([cmd]) => cmd === 'plugin:webview|create_webview_window')![1];
    expect(created).toMatchObject({
      label: LABEL,
      decorations: true,
      title: '云机投屏 · L',
      visible: false,
      focus: false,
      backgroundColor: '#0d0d0f',
      minWidth: 320,
      minHeight: 200,
      x: 8,
      y: 16,
      width: 432,
      height: 500,
    });
    expect(String(created.url)).toContain('&group=10.0.0.2%3A5555%2C10.0.0.3%3A5555&fitH=500');
    expect(c.calls.find(([cmd]) => cmd === 'stream_window_hide_traffic_lights')![1]).toEqual({ label: LABEL });
    expect(c.show).toHaveBeenCalled();
  });

  it('titles a window with the instance name when it has no label', async () => {
    const c = installConsole(null);
    await openControlWindow({ ...device, label: '' });
    await flushPromises();
    expect(c.calls.find(([cmd]) => cmd === 'plugin:webview|create_webview_window')![1].title).toBe('云机投屏 · n');
  });

  it('reports a window that cannot be created', async () => {
    installConsole(null, true);
    const notify = vi.fn();
    expect(await openControlWindow(device, {}, notify)).toBe('created');
    await flushPromises();
    expect(notify).toHaveBeenCalledWith('error', '独立窗口打开失败：boom');
  });

  it('broadcasts group changes to every window', async () => {
    const c = installConsole(null);
    await castControlGroup({ op: 'set', members: ['a:1', 'b:1'] });
    expect(c.calls.find(([cmd]) => cmd === 'emit:stream-control-group')![1]).toEqual({ op: 'set', members: ['a:1', 'b:1'] });
    expect(c.calls.find(([cmd, a]) => cmd === 'stream_trace_mark' && a.mark === 'grp_cast')![1].info).toBe('op=set;n=2;list=a:1,b:1');
  });

  it('opens a group: the membership first, then each window on its tile', async () => {
    const c = installConsole(null);
    const second = { ...device, hostIp: '10.0.0.3' };
    expect(await openControlGroup([device, second], { x: 0, y: 0, width: 1280, height: 800 })).toEqual(['created', 'created']);
    const order = c.calls.map(([cmd]) => cmd).filter((cmd) => cmd.startsWith('emit:') || cmd.endsWith('create_webview_window'));
    expect(order).toEqual(['emit:stream-control-group', 'plugin:webview|create_webview_window', 'plugin:webview|create_webview_window']);
    const xs = c.calls.filter(([cmd]) => cmd.endsWith('create_webview_window')).map(([, a]) => [a.x, a.width, a.height]);
    expect(xs).toEqual([
      [204, 432, 800],
      [644, 432, 800],
    ]);
  });

  it('closing them all asks every control window to close, and no other window', async () => {
    const closed: string[] = [];
    installConsole(null);
    const shell = (window as unknown as { __VORNALE__: { core: { invoke: (c: string) => unknown }; window: Record<string, unknown> } }).__VORNALE__;
    const invoke = shell.core.invoke;
    shell.core.invoke = async (cmd: string) =>
      cmd === 'plugin:window|get_all_windows' ? ['main', LABEL, 'cloud-control-10-0-0-3-5555', 'updater'] : invoke(cmd);
    shell.window.getWindow = (label: string) => ({
      close: async () => {
        closed.push(label);
        // A window already gone does not stop the others.
        if (label === LABEL) throw new Error('window not found');
      },
    });
    await closeControlWindows();
    expect(closed).toEqual([LABEL, 'cloud-control-10-0-0-3-5555']);
  });
});
