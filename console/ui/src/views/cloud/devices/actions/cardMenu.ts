// The per-card menu: entries, order, and which are shown or greyed out for an instance by its state, type and
// capabilities.
import { isRunning, type Instance } from '../../../../api/devices/instance';
import { installedOnly, type Capability, type DialogHook, type MenuDraft, type MenuEntry } from './menuEntry';
import type { SlotAction } from '../../../../api/devices/slotRules';
import { isInfoChangeType } from '../../../../api/box/request';

export interface CardMenuContext {
  phone: Instance;
  slotAction: SlotAction;
  supports: (cap: Capability) => boolean;
  // The box's address is known.
  boxIp: boolean;
  desktop: boolean;
  // The active group view, if any.
  groupView: { id: string; name: string } | null;
  groups: { id: string; name: string; member: boolean }[];
  installed: (hook: DialogHook) => boolean;
}

export function cardMenu(c: CardMenuContext): MenuEntry[] {
  const on = isRunning(c.phone);
  const off = !on;
  const v3 = c.phone.androidType === 'V3';
  const e = (key: string, label: string, more: Partial<MenuDraft> = {}): MenuDraft => ({ key, label, ...more });

  let changeModel: MenuDraft | null = null;
  if (v3) changeModel = e('changeModel', '改机', { hook: 'changeModel' });
  else if (on) changeModel = e('changeModel', '改机', { hook: 'changeModelOther' });

  let simulateApp: MenuDraft;
  if (c.supports('appSim')) simulateApp = e('simulateApp', '模拟应用', { hook: 'appSim', disabled: off });
  else if (c.supports('fakeApp')) simulateApp = e('simulateApp', '模拟应用', { hook: 'fakeApp', disabled: off });
  else simulateApp = e('simulateApp', '模拟应用', { disabled: true });

  const joinGroup = c.groups.length
    ? e('joinGroup', '加入分组', {
        children: [
          ...c.groups.map((g) => e(`joinGroup:${g.id}`, g.member ? `✓ ${g.name}（已在）` : g.name, { data: g.id })),
          // the members dialog of the active group, else of the first
          e('manageMembers', '管理成员…', { divided: true, data: c.groupView?.id ?? c.groups[0].id }),
        ],
      })
    : null;

  const deviceControl = e('deviceControl', '设备控制', {
    children: [
      c.slotAction === 'choose-and-power'
        ? e('start', '选择并开机', { hook: 'slotAction', disabled: on })
        : e('start', '开机', { disabled: on || c.slotAction === 'none' }),
      c.slotAction === 'switch' ? e('switchSlot', '切换到其他云机', { hook: 'slotAction' }) : null,
      e('stop', '关机', { disabled: off }),
      e('restart', '重启'),
      e('reset', '重置云机', { divided: true, hook: 'reset' }),
      e('backup', '备份', { hook: 'backup' }),
      changeModel,
      v3 ? e('changeModelReset', '改机并重置', { divided: true, hook: 'changeModel' }) : null,
      v3 ? e('switchImage', '更换镜像', { hook: 'switchImage' }) : null,
      e('screenshot', '高清截图', { divided: true, hook: 'screenshot', disabled: off || !c.supports('screenshot') }),
      e('copyAdb', '复制 ADB 端口'),
      e('delete', '删除', { divided: true, hook: 'delete' }),
      e('copy', '复制云机', { hook: 'copy' }),
      c.desktop ? e('license', '查看授权 / 续费', { hook: 'renew' }) : null,
      e('rename', '重命名', { hook: 'rename' }),
      c.groupView ? e('removeFromGroup', `移出分组「${c.groupView.name}」`, { data: c.groupView.id }) : null,
      joinGroup,
      e('uploadFiles', '上传文件', { hook: 'upload', disabled: off }),
      e('driveTransfer', '云盘传输', { hook: 'driveTransfer', disabled: off }),
      e('appManage', '应用管理', { hook: 'appManage', disabled: off || !c.boxIp }),
    ],
  });

  const infoChange = isInfoChangeType(c.phone.androidType);
  const paramSetting = e('paramSetting', '参数设置', {
    children: [
      e('setLanguage', '设置语言国家', { hook: 'language', disabled: off }),
      c.supports('location') ? e('setLocation', '设置定位', { hook: 'location', disabled: off }) : null,
      e('setConfig', infoChange ? '修改云机配置' : '修改云机配置（V2 镜像不支持）', { hook: 'modifyConfig', disabled: !infoChange }),
      c.supports('customProfile') ? e('writeProfile', '真机参数', { hook: 'profileApply', disabled: off }) : null,
      e('randomReal', '随机真参（接口待接入）', { disabled: true }),
      e('randomFingerprint', '随机指纹参数（接口待接入）', { disabled: true }),
    ],
  });

  const vpc = e('vpc', 'vpc代理', {
    children: [e('setProxy', '设置代理', { hook: 'proxy', disabled: off }), e('stopProxy', '关闭代理', { hook: 'stopProxy', disabled: off })],
  });

  const dataSim = e('dataSim', '数据模拟', {
    children: [
      e('injectSms', '注入短信', { hook: 'smsContacts', disabled: off }),
      e('addContacts', '添加联系人', { hook: 'smsContacts', disabled: off }),
      c.supports('call') ? e('simulateCall', '模拟来电', { hook: 'smsContacts', disabled: off }) : null,
      simulateApp,
      e('uploadCert', '上传谷歌证书', { hook: 'cert', disabled: off }),
      e('randomDevice', '随机设备信息', { disabled: true }),
    ],
  });

  return installedOnly([deviceControl, paramSetting, vpc, dataSim], c.installed);
}
