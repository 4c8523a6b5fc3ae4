import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { useCloudStore, type HostConfig } from '../modules/cloud';
import { resetBoxHealth } from '../../api/box/health';
import type { Instance } from '../../api/devices/instance';
import { deleteDeviceAlias, listDeviceAliases, setDeviceAlias, setDeviceRemark } from '../../api/devices/names';
import { adbPortOf, apiPortOf, localPlanPorts, rtspPortsOf } from '../../api/devices/ports';
import {
  changedFields,
  checkSettings,
  reviewRows,
  settingsOf,
  type ConfigGroup,
  type InstanceSettings,
} from '../../api/devices/instanceConfig';
import { installShell, removeShell } from '../../test/fakeShell';

const box = (id: string, deviceId: string | null = 'hw'): HostConfig => ({ id, name: id, ip: '127.0.0.9', port: 8000, deviceId });

// A console box directory in memory.
function directory(initial: HostConfig[]) {
  const rows = [...initial];
  const calls: string[] = [];
  const shell = installShell((cmd, args) => {
    calls.push(cmd + (args.id ? ':' + args.id : args.host ? ':' + (args.host as HostConfig).id : ''));
    if (cmd === 'list_hosts') return [...rows];
    if (cmd === 'upsert_host') {
      const h = args.host as HostConfig;
      const i = rows.findIndex((r) => r.id === h.id);
      if (i >= 0) rows[i] = h;
      else rows.push(h);
      return null;
    }
    if (cmd === 'delete_host') {
      const i = rows.findIndex((r) => r.id === args.id);
      if (i >= 0) rows.splice(i, 1);
      return null;
    }
    throw `Command ${cmd} not found`;
  });
  return { rows, calls, shell };
}

beforeEach(() => {
  resetBoxHealth();
  localStorage.clear();
  setActivePinia(createPinia());
});
afterEach(removeShell);

describe('box list', () => {
  it('moves the pages\' own list into the console once, without the placeholder box', async () => {
    localStorage.setItem('cloud-hosts', JSON.stringify([box('default', null), box('b1')]));
    const d = directory([]);
    const c = useCloudStore();
    await c.loadHosts();
    expect(c.hosts.map((h) => h.id)).toEqual(['b1']);
    expect(d.rows.map((h) => h.id)).toEqual(['b1']);
    expect(localStorage.getItem('cloud-hosts')).toBeNull();
    expect([c.activeHostId, localStorage.getItem('cloud-active-host')]).toEqual(['b1', 'b1']);
  });

  it('selecting and removing keep the active box valid', async () => {
    localStorage.setItem('cloud-active-host', 'gone');
    const d = directory([box('a'), box('b'), box('default', null)]);
    const c = useCloudStore();
    await c.loadHosts();
    expect(d.calls).toContain('delete_host:default');
    expect(c.activeHostId).toBe('a');
    c.selectHost('b');
    c.selectHost('nope');
    expect([c.activeHostId, c.activeHost?.id]).toEqual(['b', 'b']);
    await c.removeHostById('b');
    expect(d.rows.map((h) => h.id)).toEqual(['a']);
    expect([c.activeHostId, localStorage.getItem('cloud-active-host')]).toEqual(['a', 'a']);
  });

  it('a failed save leaves the list as it was', async () => {
    directory([box('a')]);
    const c = useCloudStore();
    await c.loadHosts();
    installShell(() => {
      throw 'database is locked';
    });
    await expect(c.replaceHosts([])).rejects.toBe('database is locked');
    expect(c.hosts.map((h) => h.id)).toEqual(['a']);
  });
});

describe('box list mends', () => {
  it('migration saves every valid box and keeps only the refused ones under the key', async () => {
    const bad = { ...box('bad'), ip: '192.168.1.300' };
    localStorage.setItem('cloud-hosts', JSON.stringify([box('default', null), box('ok'), bad]));
    const rows: HostConfig[] = [];
    installShell((cmd, args) => {
      if (cmd === 'list_hosts') return [...rows];
      if (cmd === 'upsert_host') {
        const h = args.host as HostConfig;
        if (h.ip === '192.168.1.300') throw 'invalid ip: 192.168.1.300';
        rows.push(h);
      }
      return null;
    });
    const c = useCloudStore();
    await c.loadHosts();
    expect(c.hosts.map((h) => h.id)).toEqual(['ok']);
    expect(JSON.parse(localStorage.getItem('cloud-hosts')!)).toEqual([bad]);
    setActivePinia(createPinia());
    const again = useCloudStore();
    await again.loadHosts();
    expect(again.hosts.map((h) => h.id)).toEqual(['ok']);
  });

  it('removals side by side each work from the list the previous one left', async () => {
    const d = directory(['a', 'b', 'c', 'd', 'e'].map((id) => box(id)));
    const c = useCloudStore();
    await c.loadHosts();
    await Promise.all(['b', 'c', 'd'].map((id) => c.removeHostById(id)));
    expect(c.hosts.map((h) => h.id)).toEqual(['a', 'e']);
    await c.replaceHosts((list) => list.map((h) => (h.id === 'a' ? { ...h, name: 'renamed' } : h)));
    expect(d.rows.map((h) => h.id)).toEqual(['a', 'e']);
    expect(d.rows[0].name).toBe('renamed');
  });

  it('an id change is recorded and moves the active box', async () => {
    directory([box('127.0.0.9:8000', null), box('x')]);
    const c = useCloudStore();
    await c.loadHosts();
    await c.replaceHosts([{ ...box('HW9'), deviceId: 'HW9' }, box('x')], { '127.0.0.9:8000': 'HW9' });
    expect([c.activeHostId, localStorage.getItem('cloud-active-host')]).toEqual(['HW9', 'HW9']);
    expect(c.takeHostIdMoves()).toEqual({ '127.0.0.9:8000': 'HW9' });
    expect(c.takeHostIdMoves()).toEqual({});
  });
});

describe('instances', () => {
  const listReply = (names: string[]) => ({
    status: 200,
    text: JSON.stringify({ code: 200, data: { list: names.map((n, i) => ({ id: n, name: n, indexNum: i + 1, status: 'running' })) } }),
  });

  // Boxes a, b, c; box b never answers (transport failure); every list request is counted per box.
  function fleet() {
    const hostsRows = ['a', 'b', 'c'].map((id, i) => ({ id, name: id, ip: `127.0.0.${20 + i}`, port: 8000, deviceId: id }));
    const lists: string[] = [];
    installShell(async (cmd, args) => {
      if (cmd === 'list_hosts') return hostsRows;
      if (cmd === 'proxy_http') {
        const r = args.request as { baseUrl: string; path: string };
        const id = hostsRows.find((h) => r.baseUrl.includes(h.ip))!.id;
        lists.push(id);
        if (id === 'b') throw 'connection refused';
        return listReply([`${id}-1`, `${id}-2`]);
      }
      return [];
    });
    return lists;
  }

  it('sidebar groups follow box order, a failing box keeps its error and is skipped while held off', async () => {
    const lists = fleet();
    const c = useCloudStore();
    await c.loadHosts();
    await c.refreshAll();
    expect(c.hostGroups.map((g) => [g.host.id, g.devices.length, g.error])).toEqual([
      ['a', 2, null],
      ['b', 0, '盒子连接失败，请检查电源与网络后重试'],
      ['c', 2, null],
    ]);
    expect(c.phones.map((p) => p.name)).toEqual(['a-1', 'a-2']);
    expect(lists.sort()).toEqual(['a', 'b', 'c']);
    lists.length = 0;
    await c.refreshSidebar();
    expect(lists.sort()).toEqual(['a', 'c']);
    expect(c.hostGroups[1].error).toBe('盒子连接失败，请检查电源与网络后重试');
  });

  it('polls every period, at most every 10 s while hidden, and at once when visible again', async () => {
    vi.useFakeTimers();
    const lists = fleet();
    const c = useCloudStore();
    await c.loadHosts();
    c.startPolling();
    await vi.advanceTimersByTimeAsync(4000);
    expect(lists.filter((id) => id === 'a')).toHaveLength(2);
    lists.length = 0;
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
    expect(c.effectivePollInterval).toBe(10000);
    await vi.advanceTimersByTimeAsync(9000);
    expect(lists).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1000);
    expect(lists.filter((id) => id === 'a')).toHaveLength(1);
    lists.length = 0;
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(0);
    expect(lists.filter((id) => id === 'a')).toHaveLength(1);
    c.stopPolling();
    vi.useRealTimers();
  });

  it('polls at most every 10 s while the polling page is in a tab not shown, and at once when shown again', async () => {
    vi.useFakeTimers();
    const lists = fleet();
    const c = useCloudStore();
    await c.loadHosts();
    c.startPolling();
    c.setTabHidden(true);
    expect(c.effectivePollInterval).toBe(10000);
    await vi.advanceTimersByTimeAsync(9000);
    expect(lists).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1000);
    expect(lists.filter((id) => id === 'a')).toHaveLength(1);
    lists.length = 0;
    c.setTabHidden(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(lists.filter((id) => id === 'a')).toHaveLength(1);
    expect(c.effectivePollInterval).toBe(2000);
    c.stopPolling();
    vi.useRealTimers();
  });

  it('groups appear as boxes answer: a slow box holds back no other', async () => {
    vi.useFakeTimers();
    const hostsRows = ['a', 'slow', 'c'].map((id, i) => ({ id, name: id, ip: `127.0.0.${30 + i}`, port: 8000, deviceId: id }));
    installShell(async (cmd, args) => {
      if (cmd === 'list_hosts') return hostsRows;
      const r = args.request as { baseUrl: string };
      if (r.baseUrl.includes('127.0.0.31')) await new Promise((res) => setTimeout(res, 2500));
      return listReply(['x']);
    });
    const c = useCloudStore();
    await c.loadHosts();
    const round = c.refreshSidebar();
    await vi.advanceTimersByTimeAsync(10);
    expect([c.hostGroups.map((g) => g.host.id), c.sidebarLoading]).toEqual([['a', 'c'], true]);
    await vi.advanceTimersByTimeAsync(2500);
    await round;
    expect([c.hostGroups.map((g) => g.host.id), c.sidebarLoading]).toEqual([['a', 'slow', 'c'], false]);
    vi.useRealTimers();
  });

  it('aliases, remarks and slot lines fill their maps; a blank name sends nothing', async () => {
    const { invoke } = installShell((cmd) => {
      if (cmd === 'list_hosts') return [box('a')];
      if (cmd === 'list_device_aliases') return [{ containerId: 'c1', name: '一号', updatedAt: '' }];
      if (cmd === 'list_device_remarks') return [{ containerId: 'c1', remark: 'r', updatedAt: '' }];
      if (cmd === 'list_slot_states') return [{ host: '127.0.0.9', indexNum: 3, containerName: 'c1', useIp: '1.2.3.4:80' }];
      return null;
    });
    const c = useCloudStore();
    await c.loadHosts();
    await Promise.all([c.loadAliases(), c.loadRemarks(), c.loadSlotStates()]);
    expect([c.aliasMap, c.remarkMap, c.slotUseIpMap]).toEqual([{ c1: '一号' }, { c1: 'r' }, { 'a#3': '1.2.3.4:80' }]);
    const calls = invoke.mock.calls.length;
    await expect(setDeviceAlias('c1', '   ')).rejects.toThrow('名称不能为空');
    await expect(setDeviceRemark(' ', 'x')).rejects.toThrow('containerId 不能为空');
    expect(invoke.mock.calls.length).toBe(calls);
    await setDeviceAlias('c1', ' 二号 ');
    expect(invoke).toHaveBeenLastCalledWith('set_device_alias', { containerId: 'c1', name: '二号' });
  });

  it('a refresh whose answers equal what is shown keeps every list and map by identity; a change replaces them', async () => {
    let alias = '一号';
    installShell((cmd, args) => {
      if (cmd === 'list_hosts') return [box('a')];
      if (cmd === 'proxy_http') return { status: 200, text: JSON.stringify({ code: 200, data: { list: [{ id: 'c1', name: 'c1', indexNum: 1, status: 'running' }] } }) };
      if (cmd === 'list_device_aliases') return [{ containerId: 'c1', name: alias, updatedAt: '' }];
      if (cmd === 'list_device_remarks') return [{ containerId: 'c1', remark: 'r', updatedAt: '' }];
      if (cmd === 'list_slot_states') return [{ host: (args as { host?: string }).host, indexNum: 1, containerName: 'c1', useIp: '1.2.3.4:80' }];
      return null;
    });
    const c = useCloudStore();
    await c.loadHosts();
    const load = () => Promise.all([c.loadAliases(), c.loadRemarks(), c.loadSlotStates(), c.refreshAll()]);
    await load();
    const shown = () => [c.phones, c.phones[0], c.hostGroups, c.hostGroups[0].devices, c.aliasMap, c.remarkMap, c.slotUseIpMap];
    const before = shown();
    expect([c.phones.length, c.aliasMap, c.slotUseIpMap]).toEqual([1, { c1: '一号' }, { 'a#1': '1.2.3.4:80' }]);
    await load();
    shown().forEach((v, i) => expect(v).toBe(before[i]));
    alias = '二号';
    await load();
    expect(c.aliasMap).not.toBe(before[4]);
    expect(c.aliasMap).toEqual({ c1: '二号' });
    expect([c.phones, c.remarkMap, c.slotUseIpMap]).toEqual([before[0], before[5], before[6]]);
    expect(c.phones).toBe(before[0]);
  });

  it('open mode is kept under its key', () => {
    localStorage.setItem('cloud-stream-open-mode', 'window');
    const c = useCloudStore();
    expect(c.openMode).toBe('window');
    c.openMode = 'dialog';
    return Promise.resolve().then(() => expect(localStorage.getItem('cloud-stream-open-mode')).toBe('dialog'));
  });
});

describe('port rules and settings', () => {
  const bound = (p: string) => [{ HostPort: p }];
  it.each<[Instance, string, string, unknown]>([
    [{ id: '', name: '', indexNum: 3 }, '30200', '30201', null],
    [{ id: '', name: '', indexNum: 0 }, '', '', null],
    [
      { id: '', name: '', indexNum: 1, portBindings: { '5555/tcp': bound('41000'), '9082/tcp': bound('41001'), '10000/tcp': bound('41003'), '10001/udp': bound('0') } },
      '41000',
      '41001',
      { video: 41003, control: null },
    ],
  ])('%j', (inst, adb, api, rtsp) => {
    expect([adbPortOf(inst), apiPortOf(inst), rtspPortsOf(inst)]).toEqual([adb, api, rtsp]);
  });

  it('plans ports like the console', () => {
    const plan = localPlanPorts(12, true);
    expect(plan[0]).toEqual({ label: 'ADB', containerPort: '5555/tcp', hostPort: '31100' });
    expect(plan.map((p) => p.hostPort).slice(-2)).toEqual(['31140', '31141']);
    expect(localPlanPorts(1)).toHaveLength(9);
  });

  it.each<[Partial<InstanceSettings>, ConfigGroup[], string[], string[]]>([
    [{ width: 100 }, ['resolution'], ['分辨率超出允许范围（宽 240-2160，高 240-3840，DPI 120-640）'], []],
    [{ fps: 241 }, ['fps'], ['FPS 需要是 1-240 之间的整数'], []],
    [{ dns: '8.8.8.8 1.1.1.1' }, ['dns'], ['DNS 不能包含空白字符'], []],
    [{ dns: 'dns.local' }, ['dns'], [], ['不是常见 IPv4 格式，仍会原样下发']],
    [{ width: 100 }, ['gms'], [], []],
  ])('checks %j', (patch, groups, errors, notes) => {
    const s = { ...settingsOf({ id: '', name: '' }), ...patch };
    expect(checkSettings(s, groups)).toEqual({ errors, notes });
  });

  it('reads settings and lists the changed fields in review order', () => {
    const s = settingsOf({ id: '', name: '', doboxWidth: '1080', doboxHeight: '1920', doboxDpi: '90', doboxFps: '0', mgenable: '1' });
    expect(s).toEqual({ width: 1080, height: 1920, dpi: 320, fps: null, dns: '', magisk: true, gms: false });
    const rows = reviewRows(changedFields({ ...s, fps: 60, dns: ' 8.8.8.8 ' }, ['gms', 'dns', 'fps', 'resolution', 'magisk']));
    expect(rows).toEqual([
      { key: 'doboxWidth', value: '1080' },
      { key: 'doboxHeight', value: '1920' },
      { key: 'doboxDpi', value: '320' },
      { key: 'doboxFps', value: '60' },
      { key: 'dns', value: '8.8.8.8' },
      { key: 'mgenable', value: '1', hint: '开' },
      { key: 'gmsenable', value: '0', hint: '关' },
    ]);
  });
});

describe('outside the console', () => {
  it('names and remarks live in page storage, newest first', async () => {
    await setDeviceAlias('c1', 'a');
    await setDeviceAlias('c2', 'b');
    await setDeviceAlias('c1', 'c');
    expect((await listDeviceAliases()).map((e) => [e.containerId, e.name])).toEqual([
      ['c1', 'c'],
      ['c2', 'b'],
    ]);
    await deleteDeviceAlias('c2');
    await setDeviceRemark('c9', ' r ');
    expect([(await listDeviceAliases()).length, JSON.parse(localStorage.getItem('device-remarks')!)[0].remark]).toEqual([1, 'r']);
    localStorage.setItem('device-aliases', 'not json');
    expect(await listDeviceAliases()).toEqual([]);
  });
});
