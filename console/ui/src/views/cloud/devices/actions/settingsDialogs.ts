// The instance settings dialogs this page opens from its menus (app management, fake and simulated apps, location): the hooks that
// open them and the writes they confirm, run through the page's batch runner.
import { reactive } from 'vue';
import type { HostConfig } from '../../../../api/box/types';
import type { Instance } from '../../../../api/devices/instance';
import { slotKey } from '../../../../api/devices/instance';
import { apiFamilyOf } from '../../../../api/devices/instanceApi/capabilities';
import { v2Operations, v3Operations } from '../../../../api/devices/instanceOps';
import { apiPortOf } from '../../../../api/devices/ports';
import { instanceSupports } from '../../../../api/devices/instanceApi';
import { targetPoints } from '../../../../api/location/locationRules';
import type { AppTarget } from '../../../../components/instance/settings/AppManageDialog.vue';
import type { AppSimTarget } from '../../../../components/instance/settings/AppSimDialog.vue';
import type { FakeAppTarget } from '../../../../components/instance/settings/FakeAppDialog.vue';
import type { LocationTarget } from '../../../../components/instance/settings/LocationSettingDialog.vue';
import type { ActionItem, PickedCard } from './batchMenu';
import type { BatchRunner } from './batchRunner';
import { installHook } from './dialogHooks';

export const settingsDialogs = reactive({
  apps: { open: false, targets: [] as AppTarget[] },
  location: { open: false, targets: [] as (LocationTarget & { item: ActionItem })[] },
  fakeApps: { open: false, targets: [] as FakeAppTarget[] },
  appSim: { open: false, targets: [] as AppSimTarget[] },
});

interface HookArgs {
  host?: HostConfig;
  phone?: Instance;
  cards?: PickedCard[];
}

export interface SettingsDeps {
  runner: BatchRunner<ActionItem>;
  labelOf: (p: Instance) => string;
  useIpOf: (key: string) => string | undefined;
  warn: (text: string) => void;
}

let deps: SettingsDeps | null = null;

const picked = (a: HookArgs): { host: HostConfig; phone: Instance }[] =>
  a.cards ? a.cards.map((c) => ({ host: c.host, phone: c.running ?? c.phone })) : a.host && a.phone ? [{ host: a.host, phone: a.phone }] : [];

const opsOf = (androidType: unknown) => (apiFamilyOf(typeof androidType === 'string' ? androidType : '') === 'V3' ? v3Operations : v2Operations);

function openApps(a: HookArgs) {
  const targets = picked(a)
    .filter((x) => !!x.host.ip)
    .map(({ host, phone }) => ({ name: phone.name, apiPort: apiPortOf(phone), androidType: phone.androidType, hostId: host.id, hostIp: host.ip }));
  if (!targets.length) return deps?.warn('取不到该云机所属盒子的 IP，无法下发命令');
  Object.assign(settingsDialogs.apps, { targets, open: true });
}

function openLocation(a: HookArgs) {
  const targets = picked(a).map(({ host, phone }) => {
    const useIp = deps?.useIpOf(slotKey(host.id, Number(phone.indexNum))) ?? '';
    return {
      name: phone.name,
      apiPort: apiPortOf(phone),
      androidType: phone.androidType,
      hostIp: host.ip,
      exitIp: useIp.split(':')[0] || undefined,
      item: { name: phone.name, label: deps?.labelOf(phone) ?? phone.name, host, phone },
    };
  });
  Object.assign(settingsDialogs.location, { targets, open: true });
}

const apiTargets = (a: HookArgs) =>
  picked(a).map(({ host, phone }) => ({ name: phone.name, apiPort: apiPortOf(phone), androidType: phone.androidType, hostIp: host.ip }));

const openFakeApps = (a: HookArgs) => Object.assign(settingsDialogs.fakeApps, { targets: apiTargets(a), open: true });
const openAppSim = (a: HookArgs) => Object.assign(settingsDialogs.appSim, { targets: apiTargets(a), open: true });

// Each usable target gets the point, or with spreading its own point within the radius.
export async function writeLocation(c: { lat: number; lng: number; offsetMeters: number }): Promise<void> {
  if (!deps) return;
  const usable = settingsDialogs.location.targets.filter((t) => t.apiPort && instanceSupports(t.androidType, 'location'));
  const points = targetPoints({ lat: c.lat, lng: c.lng }, usable.length, c.offsetMeters);
  const byName = new Map(usable.map((t, i) => [t.name, { t, p: points[i] }]));
  await deps.runner.runBatch(
    '设置定位',
    usable.map((t) => t.item),
    async (item) => {
      const { t, p } = byName.get(item.name)!;
      await opsOf(t.androidType).setLocation(t.hostIp, t.apiPort as string, Number(p.lat.toFixed(6)), Number(p.lng.toFixed(6)));
    },
  );
}

export function installSettingsDialogs(d: SettingsDeps): () => void {
  deps = d;
  const off = [installHook('appManage', openApps), installHook('location', openLocation), installHook('fakeApp', openFakeApps), installHook('appSim', openAppSim)];
  return () => {
    off.forEach((f) => f());
    if (deps === d) deps = null;
  };
}
