// The devices page's entries for the instance settings dialogs: opens them for the card's instance or the picked
// ones, and carries out what they confirm (modify and stop-proxy batches, outcomes, refreshes).
import { ElMessageBox } from 'element-plus';
import { boxApi } from '../../../../api/box/boxApi';
import { isInfoChangeType } from '../../../../api/box/request';
import type { HostConfig } from '../../../../api/box/types';
import type { Instance } from '../../../../api/devices/instance';
import type { SmsMode } from '../../../../api/devices/settings/smsDialogRules';
import { downloadScreenshotNotice } from '../../../../api/devices/instanceApi/screenshot';
import { settingsTarget, type SettingsTarget } from '../../../../api/devices/settings/targets';
import { stopProxyOn, stopProxyOne } from '../../../../components/instanceSettings/proxyStop';
import {
  openCertDialog,
  openLanguageDialog,
  openModifyDialog,
  openProxyDialog,
  openSmsDialog,
  openUploadDrawer,
  type Outcome,
} from '../../../../components/instanceSettings/settingsDialogs';
import { beginDeviceOp } from '../wall/busyOps';
import type { ActionItem, PickedCard } from './batchMenu';
import type { DeviceActions } from './deviceActions';
import { installHook } from './dialogHooks';

export interface SettingsHookDeps {
  actions: Pick<DeviceActions, 'runner' | 'showOutcome'>;
  hosts: () => HostConfig[];
  labelOf: (p: Instance) => string;
  reloadSlotStates: () => Promise<unknown>;
  refresh: () => Promise<unknown>;
  notify: { success: (t: string) => void; warning: (t: string) => void; error: (t: string) => void };
}

type CardCall = { entry: string; host: HostConfig; phone: Instance };
type BatchCall = { entry: string; cards: PickedCard[] };
type HookCall = CardCall | BatchCall;

const SMS_MODES: Record<string, SmsMode> = { injectSms: 'sms', addContacts: 'contact', simulateCall: 'call' };

export function installSettingsHooks(deps: SettingsHookDeps): () => void {
  const target = (host: HostConfig, phone: Instance) => settingsTarget(host, phone, deps.labelOf(phone));
  const targetsOf = (c: HookCall): SettingsTarget[] =>
    'cards' in c ? c.cards.map((p) => target(p.host, p.running ?? p.phone)) : [target(c.host, c.phone)];
  const showOutcome = (o: Outcome | null, reload: boolean) => {
    if (!o) return;
    deps.actions.showOutcome(o.title, o);
    if (reload) void deps.reloadSlotStates().then(deps.refresh);
  };

  async function modify(c: HookCall) {
    const targets = targetsOf(c);
    const request = await openModifyDialog(targets);
    if (!request) return;
    const known = new Set(deps.hosts().map((h) => h.id));
    const skipped: string[] = [];
    const seen = new Set<string>();
    const items: ActionItem[] = [];
    for (const t of targets) {
      if (!isInfoChangeType(t.phone.androidType) || seen.has(`${t.host.id}/${t.name}`)) continue;
      seen.add(`${t.host.id}/${t.name}`);
      if (!known.has(t.host.id)) skipped.push(`${t.label}（未找到所属盒子）`);
      else items.push({ name: t.name, label: t.label, host: t.host, phone: t.phone });
    }
    if (!items.length) return deps.notify.warning(skipped.length ? `无法下发：${skipped.join('；')}` : '没有可写入的目标云机');
    if (skipped.length) deps.notify.warning(`已跳过：${skipped.join('；')}`);
    if (request.restart) beginDeviceOp(items.map((i) => i.name), 'restart');
    await deps.actions.runner.runBatch('修改云机配置', items, (i) => boxApi.modifyInfo({ name: i.name, ...request.fields, restart: request.restart }, i.host));
  }

  async function stopProxy(c: HookCall) {
    const targets = targetsOf(c);
    if (!('cards' in c)) {
      if (!targets[0].apiPort) return deps.notify.warning('该云机暂无 API 端口，无法关闭代理');
      return showOutcome(await stopProxyOn(targets), true);
    }
    const withPort = targets.filter((t) => !!t.apiPort);
    if (!withPort.length) return deps.notify.warning('选中设备均无 API 端口');
    try {
      await ElMessageBox.confirm(`确定关闭已选 ${withPort.length} 台设备的代理吗？`, '关闭代理', { type: 'warning' });
    } catch {
      return;
    }
    const items: ActionItem[] = withPort.map((t) => ({ name: t.name, label: t.label, host: t.host, phone: t.phone }));
    await deps.actions.runner.runBatch('关闭代理', items, (i) => stopProxyOne(settingsTarget(i.host, i.phone, i.label)));
    await deps.reloadSlotStates();
  }

  async function upload(c: HookCall) {
    const targets = 'cards' in c ? c.cards.filter((p) => p.running).map((p) => target(p.host, p.running as Instance)) : targetsOf(c);
    if (!targets.length) return deps.notify.warning('请先勾选运行中的云机');
    if (await openUploadDrawer(targets)) await deps.refresh();
  }

  async function screenshot(c: CardCall) {
    const t = target(c.host, c.phone);
    if (!t.apiPort) return deps.notify.warning('该云机暂无 API 端口，无法截图');
    const r = await downloadScreenshotNotice({ hostIp: t.host.ip, apiPort: t.apiPort, name: t.name });
    (r.ok ? deps.notify.success : deps.notify.error)(r.text);
  }

  const stops = [
    installHook('screenshot', (c: CardCall) => void screenshot(c)),
    installHook('modifyConfig', (c: HookCall) => void modify(c)),
    installHook('proxy', (c: HookCall) => void openProxyDialog(targetsOf(c)).then((o) => showOutcome(o, true))),
    installHook('stopProxy', (c: HookCall) => void stopProxy(c)),
    installHook('cert', (c: HookCall) => void openCertDialog(targetsOf(c)).then((o) => showOutcome(o, false))),
    installHook('upload', (c: HookCall) => void upload(c)),
    installHook('smsContacts', (c: HookCall) => void openSmsDialog(targetsOf(c), SMS_MODES[c.entry] ?? 'sms')),
    installHook('language', (c: HookCall) => void openLanguageDialog(targetsOf(c))),
  ];
  return () => stops.forEach((s) => s());
}
