// Fills the devices page's places with the groups panel, the batch bar, the card menu and the slot power button,
// all over one set of device actions per page instance (so a running batch outlives a tab switch).
import { computed, defineComponent, h, onBeforeUnmount, onMounted, shallowRef, watch, type PropType, type Ref } from 'vue';
import { ElMessage } from 'element-plus';
import { isDesktop } from '../../../../api/desktop';
import type { HostConfig } from '../../../../api/box/types';
import type { Instance } from '../../../../api/devices/instance';
import { apiFamilyOf, capabilitiesOf, type Capability } from '../../../../api/devices/instanceApi/capabilities';
import { slotAction, slotGroups } from '../../../../api/devices/slotRules';
import { useCloudStore } from '../../../../store/modules/cloud';
import { useDeviceGroupsStore } from '../../../../store/modules/deviceGroups';
import GroupPanel from '../groups/GroupPanel.vue';
import { devicesPageMounts, type CardMenuRequest } from '../mountPoints';
import type { WallCard } from '../wall/cards';
import ActionMenu from './ActionMenu.vue';
import type { PickedCard } from './batchMenu';
import BatchMenuButton from './BatchMenuButton.vue';
import BatchPanel from './BatchPanel.vue';
import { cardMenu } from './cardMenu';
import { createDeviceActions } from './deviceActions';
import { callHook, hasHook } from './dialogHooks';
import { installLifecycleHooks } from './lifecycleHooks';
import type { MenuEntry } from './menuEntry';
import { installSettingsDialogs } from './settingsDialogs';
import { installSettingsHooks } from './settingsHooks';
import { installModelHooks } from './modelHooks';
import { installProfileApply } from '../profileApply/installProfileApply';

export const supports = (androidType: unknown, cap: Capability): boolean =>
  capabilitiesOf(apiFamilyOf(typeof androidType === 'string' ? androidType : '')).includes(cap);

const notify = {
  success: (message: string) => void ElMessage.success(message),
  warning: (message: string) => void ElMessage.warning(message),
  error: (message: string) => void ElMessage.error(message),
};

const POWER_KEYS = ['start', 'stop', 'restart'] as const;
type PowerKey = (typeof POWER_KEYS)[number];
const isPowerKey = (k: string): k is PowerKey => (POWER_KEYS as readonly string[]).includes(k);

export interface DevicesPage {
  scope: Ref<string[]>;
  setScope: (scope: string[]) => void;
  labelOf: (p: Instance) => string;
}

export function installDevicePageActions(page: DevicesPage): () => void {
  const cloud = useCloudStore();
  const groups = useDeviceGroupsStore();
  const actions = createDeviceActions({
    hosts: () => cloud.hosts,
    labelOf: page.labelOf,
    refreshAndReload: () => Promise.all([cloud.loadAliases(), cloud.loadSlotStates(), cloud.refreshAll()]),
    reloadSlotStates: () => cloud.loadSlotStates(),
    clearProxyLine: (host, phone) => cloud.clearSlotUseIp(host.id, Number(phone.indexNum), phone.name),
    notify,
  });

  const stopSettings = installSettingsHooks({
    actions,
    hosts: () => cloud.hosts,
    labelOf: page.labelOf,
    reloadSlotStates: () => cloud.loadSlotStates(),
    refresh: () => cloud.refreshAll(),
    notify,
  });
  const stopModels = installModelHooks({
    runner: actions.runner,
    hosts: () => cloud.hosts,
    labelOf: page.labelOf,
    reloadSlotStates: () => cloud.loadSlotStates(),
    notify,
  });
  const profileApply = installProfileApply({ runner: actions.runner, labelOf: page.labelOf, supports: (t) => supports(t, 'customProfile'), notify });

  // The card menu open now, shown by the batch bar (always present while these places are filled).
  const cardMenuAt = shallowRef<{ x: number; y: number; entries: MenuEntry[]; req: CardMenuRequest } | null>(null);
  let panel: { openMembers: (id: string) => void } | null = null;

  function openCardMenu(req: CardMenuRequest) {
    req.event.preventDefault();
    req.event.stopPropagation();
    const listed = cloud.hostGroups.find((g) => g.host.id === req.host.id)?.devices ?? [];
    const slot = slotGroups(listed).find((g) => g.slot === Number(req.phone.indexNum));
    const active = groups.active;
    const entries = cardMenu({
      phone: req.phone,
      slotAction: slot ? slotAction(slot) : 'none',
      supports: (cap) => supports(req.phone.androidType, cap),
      boxIp: !!req.host.ip,
      desktop: isDesktop(),
      groupView: active ? { id: active.id, name: active.name } : null,
      groups: groups.groups.map((g) => ({ id: g.id, name: g.name, member: g.members.includes(req.key) })),
      installed: hasHook,
    });
    cardMenuAt.value = { x: req.event.clientX, y: req.event.clientY, entries, req };
  }

  function runCardEntry(entry: MenuEntry, req: CardMenuRequest) {
    cardMenuAt.value = null;
    const known = cloud.hosts.some((h) => h.id === req.host.id);
    if (entry.hook) callHook(entry.hook, { entry: entry.key, host: req.host, phone: req.phone, key: req.key });
    else if (isPowerKey(entry.key)) void actions.powerOne(entry.key, req.phone, req.host.id);
    else if (entry.key === 'copyAdb') void actions.copyAdbPort(req.phone);
    else if (entry.key === 'manageMembers') panel?.openMembers(String(entry.data));
    else if (entry.key === 'removeFromGroup' || entry.key.startsWith('joinGroup:')) groups.toggle(String(entry.data), req.key, known);
  }

  function runBatchEntry(entry: MenuEntry, picked: PickedCard[]) {
    if (isPowerKey(entry.key)) void actions.batchPower(entry.key, picked);
    else if (entry.hook) callHook(entry.hook, { entry: entry.key, cards: picked });
  }

  function powerSlot({ host, card }: { host: HostConfig; card: WallCard }) {
    if (card.action === 'power' && card.candidates.length === 1) void actions.startOnly(card.candidates[0], host.id);
    else if (hasHook('slotAction')) callHook('slotAction', { host, card });
    else notify.warning('该坑位有多台云机，请在菜单中选择要开机的云机');
  }

  const BatchBar = defineComponent({
    name: 'DevicesBatchBar',
    props: { pick: { type: Array as PropType<string[]>, required: true }, cards: { type: Array as PropType<WallCard[]>, required: true } },
    setup(props) {
      const picked = computed<PickedCard[]>(() =>
        props.cards.filter((c) => props.pick.includes(c.key)).map((c) => ({ key: c.key, host: c.host, phone: c.phone, running: c.running })),
      );
      const close = () => (cardMenuAt.value = null);
      const onKey = (e: KeyboardEvent) => e.key === 'Escape' && close();
      onMounted(() => {
        document.addEventListener('click', close);
        document.addEventListener('keydown', onKey);
      });
      onBeforeUnmount(() => {
        document.removeEventListener('click', close);
        document.removeEventListener('keydown', onKey);
        close();
      });
      return () => {
        const m = cardMenuAt.value;
        return h('span', { class: 'devices-batch-bar' }, [
          h(BatchMenuButton, { cards: picked.value, supports, onSelect: (e: MenuEntry) => runBatchEntry(e, picked.value) }),
          h(BatchPanel, { progress: actions.progress, onClose: () => actions.runner.close() }),
          h(profileApply.Host),
          m ? h(ActionMenu, { entries: m.entries, x: m.x, y: m.y, 'data-test': 'card-menu', onSelect: (e: MenuEntry) => runCardEntry(e, m.req) }) : null,
        ]);
      };
    },
  });

  const GroupsPlace = defineComponent({
    name: 'DevicesGroupsPlace',
    props: { scope: { type: Array as PropType<string[]>, required: true } },
    emits: ['update:scope'],
    setup(props, { emit, expose }) {
      const inner = shallowRef<InstanceType<typeof GroupPanel> | null>(null);
      onMounted(() => (panel = { openMembers: (id) => inner.value?.openMembers(id) }));
      onBeforeUnmount(() => (panel = null));
      expose({});
      return () => h(GroupPanel, { ref: inner, scope: props.scope, onScope: (s: string[]) => emit('update:scope', s) });
    },
  });

  const same = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((k, i) => k === b[i]);
  // The active group's members follow the page's scope, and the scope follows the members when they change
  // elsewhere (the card menu, the members dialog, another window).
  const stopScope = watch(page.scope, (s) => {
    const next = groups.scopeChanged(s);
    if (!same(next, s)) page.setScope(next);
  });
  const stopMembers = watch(
    () => groups.active?.members,
    (members) => {
      if (members && !same(members, page.scope.value)) page.setScope([...members]);
    },
  );
  const stopOthers = groups.watchOtherWindows(() => undefined);
  const stopAppSettings = installSettingsDialogs({ runner: actions.runner, labelOf: page.labelOf, useIpOf: (k) => cloud.slotUseIpMap[k], warn: notify.warning });
  const uninstallLifecycle = installLifecycleHooks({
    hosts: () => cloud.hosts,
    listed: (hostId) => cloud.hostGroups.find((g) => g.host.id === hostId)?.devices ?? [],
    labelOf: page.labelOf,
    aliases: () => cloud.aliasMap,
    loadAliases: () => cloud.loadAliases(),
    refreshAndReload: () => Promise.all([cloud.loadAliases(), cloud.loadSlotStates(), cloud.refreshAll()]),
    runBatch: (title, items, worker) => actions.runner.runBatch(title, items, worker),
    notifyError: notify.error,
  });

  Object.assign(devicesPageMounts, {
    groupsPanel: GroupsPlace,
    batchBar: BatchBar,
    openCardMenu,
    powerSlot,
    inGroupView: () => !!groups.active,
    hostGroupsChanged: (listed, hosts, moves, shown) => {
      const r = groups.prune(shown, listed, hosts.map((h: HostConfig) => h.id), moves);
      return { scope: r.scope, pick: r.pick };
    },
  } satisfies Partial<typeof devicesPageMounts>);

  return () => {
    stopSettings();
    stopModels();
    profileApply.uninstall();
    uninstallLifecycle();
    stopScope();
    stopMembers();
    stopOthers();
    stopAppSettings();
    Object.assign(devicesPageMounts, { groupsPanel: null, batchBar: null, openCardMenu: null, powerSlot: null, inGroupView: null, hostGroupsChanged: null });
  };
}
