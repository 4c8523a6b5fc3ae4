// The batch menu over the picked cards: its entries with their counts, and the instances each entry acts on.
// Batch actions take the running instance of each picked slot; start and delete take each picked slot's
// representative instead, and start only the stopped ones.
import { isRunning, type Instance } from '../../../../api/devices/instance';
import type { HostConfig } from '../../../../api/box/types';
import { apiPortOf } from '../../../../api/devices/ports';
import { installedOnly, type Capability, type DialogHook, type MenuDraft, type MenuEntry } from './menuEntry';
import { isInfoChangeType } from '../../../../api/box/request';

export interface PickedCard {
  key: string;
  host: HostConfig;
  // The slot's representative instance and its running one.
  phone: Instance;
  running: Instance | null;
}

export interface ActionItem {
  name: string;
  label: string;
  host: HostConfig;
  phone: Instance;
}

export type Supports = (androidType: unknown, cap: Capability) => boolean;

const isV3 = (p: Instance) => p.androidType === 'V3';
const hasApi = (p: Instance) => !!apiPortOf(p);

export const runningOf = (cards: readonly PickedCard[]): { host: HostConfig; phone: Instance }[] =>
  cards.filter((c) => c.running).map((c) => ({ host: c.host, phone: c.running! }));

export function batchMenu(cards: readonly PickedCard[], supports: Supports, installed: (hook: DialogHook) => boolean): MenuEntry[] {
  const n = cards.length;
  const running = runningOf(cards).map((r) => r.phone);
  const v3 = running.filter(isV3).length;
  const v2 = n - v3;
  const count = (pred: (p: Instance) => boolean) => running.filter(pred).length;
  const appSim = count((p) => supports(p.androidType, 'appSim') && hasApi(p));
  const fakeApp = count((p) => supports(p.androidType, 'fakeApp') && hasApi(p));
  const location = count((p) => supports(p.androidType, 'location') && hasApi(p));
  const config = count((p) => isInfoChangeType(p.androidType));
  const profile = count((p) => supports(p.androidType, 'customProfile') && hasApi(p));
  const e = (key: string, label: string, more: Partial<MenuDraft> = {}): MenuDraft => ({ key, label, ...more });
  return installedOnly(
    [
      e('start', `开机（${n}台）`),
      e('stop', `关机（${n}台）`),
      e('restart', `重启（${n}台）`),
      e('reset', `重置云机（${n}台）`, { hook: 'reset' }),
      v3 ? e('changeModel', `改机（V3 ${v3} 台）`, { hook: 'changeModel' }) : null,
      v3 ? e('changeModelReset', `改机并重置（V3 ${v3} 台）`, { hook: 'changeModel' }) : null,
      v3 ? e('switchImage', `切换镜像（V3 ${v3} 台）`, { hook: 'switchImage' }) : null,
      v2 > 0 ? e('changeModelOther', `改机（V2 ${v2} 台）`, { hook: 'changeModelOther' }) : null,
      e('delete', `删除（${n}台）`, { divided: true, hook: 'delete' }),
      e('automation', '自动化', { children: [e('gestureLoop', `手势循环…（${n} 台）`, { hook: 'gestureLoop' })] }),
      e('vpc', 'vpc代理', { children: [e('setProxy', '设置代理', { hook: 'proxy' }), e('stopProxy', '关闭代理', { hook: 'stopProxy' })] }),
      e('uploadCert', '上传谷歌证书', { hook: 'cert' }),
      e('uploadFiles', `上传文件（${n}台）`, { hook: 'upload' }),
      e('driveTransfer', `云盘传输（${n}台）`, { hook: 'driveTransfer' }),
      e('appManage', `应用管理（${n}台）`, { hook: 'appManage' }),
      e('dataSim', '数据模拟', {
        children: [
          e('injectSms', `批量注入短信（${n}台）`, { hook: 'smsContacts' }),
          e('addContacts', `批量添加联系人（${n}台）`, { hook: 'smsContacts' }),
          e('simulateCall', `批量模拟来电（${n}台）`, { hook: 'smsContacts' }),
          e('appSim', appSim ? `批量模拟应用（V2 ${appSim} 台）` : '批量模拟应用（无 V2 云机）', { hook: 'appSim', disabled: !appSim }),
          e('fakeApp', fakeApp ? `批量模拟应用信息（V3 ${fakeApp} 台）` : '批量模拟应用信息（无 V3 云机）', { hook: 'fakeApp', disabled: !fakeApp }),
        ],
      }),
      e('paramSetting', '参数设置', {
        children: [
          e('setLanguage', `批量设置语言国家（${n}台）`, { hook: 'language' }),
          e('setLocation', location ? `批量设置定位（${location} 台）` : '批量设置定位（无可支持云机）', { hook: 'location', disabled: !location }),
          e('setConfig', config ? `批量修改云机配置（${config} 台）` : '批量修改云机配置（无可支持云机）', { hook: 'modifyConfig', disabled: !config }),
          e('writeProfile', profile ? `真机参数（V2 ${profile} 台）` : '真机参数（无 V2 云机）', { hook: 'profileApply', disabled: !profile }),
        ],
      }),
    ],
    installed,
  );
}

const item = (host: HostConfig, phone: Instance, labelOf: (p: Instance) => string): ActionItem => ({ name: phone.name, label: labelOf(phone), host, phone });

// The power and delete targets of the picked cards, or the text shown when there are none.
export function powerTargets(
  action: 'start' | 'stop' | 'restart' | 'delete',
  cards: readonly PickedCard[],
  labelOf: (p: Instance) => string,
): { items: ActionItem[] } | { message: string } {
  let items: ActionItem[];
  if (action === 'start') items = cards.filter((c) => !c.running && !isRunning(c.phone)).map((c) => item(c.host, c.phone, labelOf));
  else if (action === 'delete') items = cards.map((c) => item(c.host, c.phone, labelOf));
  else items = runningOf(cards).map((r) => item(r.host, r.phone, labelOf));
  if (!items.length) return { message: action === 'delete' ? '请先勾选云机' : '请先勾选在跑的云机' };
  return { items };
}
