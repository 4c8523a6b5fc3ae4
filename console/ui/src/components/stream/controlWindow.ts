// Opening an instance in its own control window, and telling every window about group changes.
import { createWindow, emit, errorText, invoke, isDesktop, type ShellWindowApi } from '../../api/desktop';
import {
  controlWindowAddress,
  deviceKey,
  GROUP_EVENT,
  joinMembers,
  normalizeMembers,
  wallPlacements,
  type ControlDevice,
  type GroupOp,
  type Placement,
} from './group';
import { traceInfo, traceMark } from './trace';

export const WINDOW_OPEN_FAILED_TEXT = '独立窗口打开失败：';
export const WINDOW_SHOW_FAILED_TEXT = '独立窗口显示失败：';
const WINDOW_TITLE_PREFIX = '云机投屏 · ';
const BACKGROUND = '#0d0d0f';
const KEY = 'group';

export type OpenResult = 'focused' | 'created' | 'popup' | 'blocked';

interface WindowHandle extends ShellWindowApi {
  show(): Promise<void>;
  isVisible(): Promise<boolean>;
  isMinimized(): Promise<boolean>;
}

interface WindowShell {
  window: { getWindow(label: string): WindowHandle };
  core: { invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> };
}

const shellWindows = (): WindowShell => window.__VORNALE__ as unknown as WindowShell;

const LABEL_PREFIX = 'cloud-control-';

// A control window's label: the box address with every character outside A-Z a-z 0-9 "-" replaced by "-",
// then "-" and the adb port.
export const windowLabelFor = (hostIp: string, adbPort: string | number): string =>
  LABEL_PREFIX + (hostIp || 'unknown').replace(/[^A-Za-z0-9-]/g, '-') + '-' + adbPort;

async function windowLabels(): Promise<string[]> {
  try {
    const all = await invoke<string[]>('plugin:window|get_all_windows');
    return Array.isArray(all) ? all : [];
  } catch {
    return [];
  }
}

async function windowExists(label: string): Promise<WindowHandle | null> {
  return (await windowLabels()).includes(label) ? shellWindows().window.getWindow(label) : null;
}

// Asks every control window to close, as its own close button does: each lets go of its input, closes its
// computer keyboard and leaves its group before it goes (a page that no longer answers is closed by the console).
export async function closeControlWindows(): Promise<void> {
  if (!isDesktop()) return;
  const labels = (await windowLabels()).filter((l) => l.startsWith(LABEL_PREFIX));
  traceMark(KEY, 'grp_close_all', traceInfo([['n', labels.length]]));
  await Promise.all(labels.map((l) => shellWindows().window.getWindow(l).close().catch(() => {})));
}

export type Notify = (kind: 'error' | 'warning' | 'success' | 'info', text: string) => void;

export async function openControlWindow(
  device: ControlDevice,
  opts: { group?: string[]; placement?: Placement } = {},
  notify: Notify = () => {},
): Promise<OpenResult> {
  const address = controlWindowAddress(device, opts.group ?? [], opts.placement);
  if (!isDesktop()) {
    const tab = window.open(location.origin + location.pathname + address.slice(1), '_blank');
    return tab ? 'popup' : 'blocked';
  }
  const label = windowLabelFor(device.hostIp, device.adbPort);
  const dev = deviceKey(device.hostIp, device.adbPort);
  const g = (opts.group ?? []).length;
  const existing = await windowExists(label);
  if (existing) {
    let shown = true;
    try {
      shown = (await existing.isVisible()) || (await existing.isMinimized());
      if (shown) await existing.setFocus();
    } catch {
      // focusing is best effort
    }
    traceMark(KEY, 'grp_open', traceInfo([['dev', dev], ['result', 'focused'], ['g', g]]));
    // A window whose presentation failed stays hidden under its label: opening the instance again presents it.
    if (!shown) await presentWindow(existing, label, notify);
    return 'focused';
  }
  let chrome: Record<string, unknown>;
  try {
    chrome = await invoke<Record<string, unknown>>('stream_window_chrome');
  } catch {
    chrome = { decorations: true };
  }
  const place = opts.placement
    ? { x: opts.placement.x, y: opts.placement.y, width: opts.placement.width, height: opts.placement.height }
    : { width: 432, height: 840, center: true };
  const options = {
    ...chrome,
    url: address,
    // The instance's own name, as the page titles itself: the window label only says which box and port.
    title: WINDOW_TITLE_PREFIX + (device.label || device.name),
    visible: false,
    focus: false,
    backgroundColor: BACKGROUND,
    minWidth: 320,
    minHeight: 200,
    ...place,
  };
  traceMark(KEY, 'grp_open', traceInfo([['dev', dev], ['result', 'created'], ['g', g]]));
  createWindow(label, options).then(
    (win) => {
      traceMark(KEY, 'grp_open_created', traceInfo([['dev', dev]]));
      return presentWindow(win as WindowHandle, label, notify);
    },
    (e) => {
      traceMark(KEY, 'grp_open_err', traceInfo([['dev', dev], ['label', label], ['err', errorText(e)]]));
      notify('error', WINDOW_OPEN_FAILED_TEXT + errorText(e));
    },
  );
  return 'created';
}

async function presentWindow(win: WindowHandle, label: string, notify: Notify): Promise<void> {
  try {
    traceMark(KEY, 'grp_present_begin', traceInfo([['label', label]]));
    await invoke('stream_window_hide_traffic_lights', { label }).catch(() => {});
    await win.show();
    traceMark(KEY, 'grp_presented', traceInfo([['label', label]]));
    await win.setFocus().catch(() => {});
  } catch (e) {
    traceMark(KEY, 'grp_present_error', traceInfo([['err', errorText(e)]]));
    notify('error', WINDOW_SHOW_FAILED_TEXT + errorText(e));
  }
}

export async function castControlGroup(op: GroupOp): Promise<void> {
  if (!isDesktop()) return;
  const info =
    op.op === 'set'
      ? traceInfo([['op', 'set'], ['n', op.members.length], ['list', joinMembers(op.members)]])
      : traceInfo([['op', op.op], ['key', op.key ?? '']]);
  traceMark(KEY, 'grp_cast', info);
  try {
    await emit(GROUP_EVENT, op);
  } catch (e) {
    traceMark(KEY, 'grp_cast_err', traceInfo([['err', errorText(e)]]));
  }
}

// A group in windows: tiles over the screen's available area, the membership broadcast first (so that each new
// window starts from it), then every member's window with its tile.
export async function openControlGroup(devices: ControlDevice[], area: Placement, notify: Notify = () => {}): Promise<OpenResult[]> {
  const members = normalizeMembers(devices.map((d) => deviceKey(d.hostIp, d.adbPort)));
  const tiles = wallPlacements(devices.length, area);
  await castControlGroup({ op: 'set', members });
  const results: OpenResult[] = [];
  for (const [i, d] of devices.entries()) results.push(await openControlWindow(d, { group: members, placement: tiles[i] }, notify));
  return results;
}
