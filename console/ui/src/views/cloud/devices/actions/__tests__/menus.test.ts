import { describe, expect, it } from 'vitest';
import type { Instance } from '../../../../../api/devices/instance';
import type { HostConfig } from '../../../../../api/box/types';
import { cardMenu, type CardMenuContext } from '../cardMenu';
import { batchMenu, powerTargets, type PickedCard } from '../batchMenu';
import type { Capability, MenuEntry } from '../menuEntry';
import { conflicts, representative, slotAction, slotGroups, slotStates } from '../../../../../api/devices/slotRules';

const CAPS: Record<string, Capability[]> = {
  V3: ['sms', 'contact', 'call', 'proxy', 'cert', 'screenshot', 'audio', 'language', 'fakeApp'],
  V2: ['sms', 'contact', 'proxy', 'cert', 'screenshot', 'audio', 'language', 'location', 'appSim', 'customProfile'],
};
const supports = (t: unknown, cap: Capability) => (CAPS[t === 'V3' ? 'V3' : 'V2'] ?? []).includes(cap);
const box: HostConfig = { id: 'b1', name: 'B1', ip: '127.0.0.5', port: 8000 };
const phone = (name: string, slot: number, more: Partial<Instance> = {}): Instance => ({
  id: `id-${name}`,
  name,
  indexNum: slot,
  status: 'running',
  androidType: 'V3',
  portBindings: { '9082/tcp': [{ HostPort: String(30001 + 100 * (slot - 1)) }] },
  ...more,
});

const ctx = (p: Instance, more: Partial<CardMenuContext> = {}): CardMenuContext => ({
  phone: p,
  slotAction: 'none',
  supports: (cap) => supports(p.androidType, cap),
  boxIp: true,
  desktop: true,
  groupView: null,
  groups: [],
  installed: () => true,
  ...more,
});

// "label" plus " [off]" for greyed-out entries, with submenus flattened as "parent › child".
function flat(entries: MenuEntry[], prefix = ''): string[] {
  return entries.flatMap((e) => {
    const name = prefix + e.label + (e.disabled ? ' [off]' : '');
    return e.children ? flat(e.children, `${e.label} › `) : [name];
  });
}

describe('card menu', () => {
  it('a running V3 instance in a group view, in order', () => {
    const menu = cardMenu(ctx(phone('a', 1), { slotAction: 'switch', groupView: { id: 'g', name: '生产组' }, groups: [{ id: 'g', name: '生产组', member: true }, { id: 'h', name: '待检修', member: false }] }));
    expect(flat(menu)).toEqual([
      '设备控制 › 开机 [off]',
      '设备控制 › 切换到其他云机',
      '设备控制 › 关机',
      '设备控制 › 重启',
      '设备控制 › 重置云机',
      '设备控制 › 备份',
      '设备控制 › 改机',
      '设备控制 › 改机并重置',
      '设备控制 › 更换镜像',
      '设备控制 › 高清截图',
      '设备控制 › 复制 ADB 端口',
      '设备控制 › 删除',
      '设备控制 › 复制云机',
      '设备控制 › 查看授权 / 续费',
      '设备控制 › 重命名',
      '设备控制 › 移出分组「生产组」',
      '加入分组 › ✓ 生产组（已在）',
      '加入分组 › 待检修',
      '加入分组 › 管理成员…',
      '设备控制 › 上传文件',
      '设备控制 › 云盘传输',
      '设备控制 › 应用管理',
      '参数设置 › 设置语言国家',
      '参数设置 › 修改云机配置',
      '参数设置 › 随机真参（接口待接入） [off]',
      '参数设置 › 随机指纹参数（接口待接入） [off]',
      'vpc代理 › 设置代理',
      'vpc代理 › 关闭代理',
      '数据模拟 › 注入短信',
      '数据模拟 › 添加联系人',
      '数据模拟 › 模拟来电',
      '数据模拟 › 模拟应用',
      '数据模拟 › 上传谷歌证书',
      '数据模拟 › 随机设备信息 [off]',
    ]);
  });

  it.each([
    ['stopped V2, one candidate', phone('b', 2, { status: 'exited', androidType: 'V2' }), 'power', ['开机', '关机 [off]', '高清截图 [off]', '修改云机配置（V2 镜像不支持） [off]', '设置定位 [off]', '真机参数 [off]', '模拟应用 [off]'], ['改机', '改机并重置', '更换镜像', '模拟来电', '切换到其他云机']],
    ['running V2', phone('c', 3, { androidType: 'V2' }), 'none', ['开机 [off]', '改机', '设置定位', '真机参数', '模拟应用', '修改云机配置（V2 镜像不支持） [off]'], ['改机并重置', '模拟来电']],
    ['stopped V3, two candidates', phone('d', 4, { status: 'exited' }), 'choose-and-power', ['选择并开机', '改机', '改机并重置', '上传文件 [off]', '应用管理 [off]'], ['设置定位', '真机参数']],
  ])('%s', (_, p, action, present, absent) => {
    const labels = flat(cardMenu(ctx(p, { slotAction: action as CardMenuContext['slotAction'] }))).map((l) => l.replace(/^.* › /, ''));
    for (const l of present) expect(labels).toContain(l);
    for (const l of absent) expect(labels.map((x) => x.replace(' [off]', ''))).not.toContain(l);
  });

  it('leaves out entries whose dialog is missing, and emptied submenus', () => {
    const only = new Set(['rename']);
    const menu = cardMenu(ctx(phone('a', 1), { slotAction: 'choose-and-power', desktop: false, installed: (h) => only.has(h) }));
    expect(flat(menu)).toEqual([
      '设备控制 › 关机',
      '设备控制 › 重启',
      '设备控制 › 复制 ADB 端口',
      '设备控制 › 重命名',
      '参数设置 › 随机真参（接口待接入） [off]',
      '参数设置 › 随机指纹参数（接口待接入） [off]',
      '数据模拟 › 随机设备信息 [off]',
    ]);
  });
});

describe('batch menu', () => {
  const card = (p: Instance): PickedCard => ({ key: `b1#${p.indexNum}`, host: box, phone: p, running: p.status === 'running' ? p : null });
  const cards = [card(phone('a', 1)), card(phone('b', 2, { androidType: 'V2' })), card(phone('c', 3, { status: 'exited' }))];

  it('counts by type and capability', () => {
    expect(flat(batchMenu(cards, supports, () => true))).toEqual([
      '开机（3台）',
      '关机（3台）',
      '重启（3台）',
      '重置云机（3台）',
      '改机（V3 1 台）',
      '改机并重置（V3 1 台）',
      '切换镜像（V3 1 台）',
      '改机（V2 2 台）',
      '删除（3台）',
      '自动化 › 手势循环…（3 台）',
      'vpc代理 › 设置代理',
      'vpc代理 › 关闭代理',
      '上传谷歌证书',
      '上传文件（3台）',
      '云盘传输（3台）',
      '应用管理（3台）',
      '数据模拟 › 批量注入短信（3台）',
      '数据模拟 › 批量添加联系人（3台）',
      '数据模拟 › 批量模拟来电（3台）',
      '数据模拟 › 批量模拟应用（V2 1 台）',
      '数据模拟 › 批量模拟应用信息（V3 1 台）',
      '参数设置 › 批量设置语言国家（3台）',
      '参数设置 › 批量设置定位（1 台）',
      '参数设置 › 批量修改云机配置（1 台）',
      '参数设置 › 真机参数（V2 1 台）',
    ]);
    const v3Only = flat(batchMenu([cards[0]], supports, (h) => h !== 'gestureLoop'));
    expect(v3Only).toContain('数据模拟 › 批量模拟应用（无 V2 云机） [off]');
    expect(v3Only).toContain('参数设置 › 真机参数（无 V2 云机） [off]');
    expect(v3Only.some((l) => l.startsWith('自动化'))).toBe(false);
    expect(v3Only.some((l) => l.startsWith('改机（V2'))).toBe(false);
  });

  it('power targets: running instances, start and delete by representative', () => {
    const label = (p: Instance) => p.name.toUpperCase();
    const names = (r: ReturnType<typeof powerTargets>) => ('items' in r ? r.items.map((i) => i.label) : r.message);
    expect(names(powerTargets('stop', cards, label))).toEqual(['A', 'B']);
    expect(names(powerTargets('start', cards, label))).toEqual(['C']);
    expect(names(powerTargets('delete', cards, label))).toEqual(['A', 'B', 'C']);
    expect(names(powerTargets('restart', [cards[2]], label))).toBe('请先勾选在跑的云机');
  });
});

describe('slot occupancy', () => {
  const s = (name: string, slot: number, status: string, started = '', created = '') => phone(name, slot, { status, started, created });
  it('representatives, actions and conflicts', () => {
    const list = [
      s('a', 1, 'exited', '2024-01-01', '2023'),
      s('b', 1, 'exited', '2024-02-01', '2023'),
      s('c', 2, 'running'),
      s('d', 2, 'exited'),
      s('e', 3, 'exited', '', '2023-05'),
      s('f', 3, 'exited', '', '2023-01'),
      s('g', 4, 'exited'),
    ];
    const groups = slotGroups(list);
    expect(groups.map((g) => [g.slot, g.phone.name, slotAction(g)])).toEqual([
      [1, 'b', 'choose-and-power'],
      [2, 'c', 'switch'],
      [3, 'f', 'choose-and-power'],
      [4, 'g', 'power'],
    ]);
    expect(representative([])).toBeNull();
    expect(conflicts(list, [list[3], list[6], list[2]]).map((c) => [c.target.name, c.occupier.name])).toEqual([['d', 'c']]);
    expect(slotStates(list, 5).map((x) => [x.state, x.runningNames.join(), x.stoppedCount])).toEqual([
      ['occupied', '', 2],
      ['running', 'c', 1],
      ['occupied', '', 2],
      ['occupied', '', 1],
      ['empty', '', 0],
    ]);
  });
});
