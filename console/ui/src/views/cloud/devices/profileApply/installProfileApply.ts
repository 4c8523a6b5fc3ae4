// The devices page's "真机参数" entries: the apply dialog and the write step, run by the page's batch runner.
import { defineComponent, h, reactive, toRaw } from 'vue';
import type { HostConfig } from '../../../../api/box/types';
import type { Instance } from '../../../../api/devices/instance';
import { isRunning } from '../../../../api/devices/instance';
import { v2Operations } from '../../../../api/devices/instanceOps';
import { apiPortOf } from '../../../../api/devices/ports';
import { targetKey, type ApplyPlan, type ApplyTarget, type PlanEntry } from '../../../../api/profiles/applyPlan';
import { batchTargets, rowTarget, type TargetSource } from '../../../../api/profiles/applyTargets';
import { writeProfileItem } from '../../../../api/profiles/profileWrite';
import { appendProfileUsageApi, type ProfileRecord } from '../../../../api/profiles/realProfile';
import type { ActionItem, PickedCard } from '../actions/batchMenu';
import type { BatchRunner } from '../actions/batchRunner';
import { installHook } from '../actions/dialogHooks';
import ApplyDialog from './ApplyDialog.vue';

export interface ProfileApplyDeps {
  runner: BatchRunner<ActionItem>;
  labelOf: (p: Instance) => string;
  supports: (androidType: unknown) => boolean;
  notify: { warning: (t: string) => void };
}

const source = (host: HostConfig, phone: Instance, supports: (t: unknown) => boolean): TargetSource => ({
  name: phone.name,
  hostIp: host.ip,
  apiPort: apiPortOf(phone),
  running: isRunning(phone),
  androidType: String(phone.androidType ?? ''),
  supportsProfile: supports(phone.androidType),
});

// Runs `fn` in a task after the next frame has painted.
const afterPaint = (fn: () => void) =>
  typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => setTimeout(fn, 0)) : setTimeout(fn, 0);

/** Installs the hook and returns the host component that shows the dialog, and the uninstall. */
export function installProfileApply(deps: ProfileApplyDeps) {
  const state = reactive({ open: false, targets: [] as ApplyTarget[] });
  // The instance behind each target (box address and name), for the runner's items.
  let instances = new Map<string, { host: HostConfig; phone: Instance }>();

  const uninstall = installHook('profileApply', (req: { cards?: PickedCard[]; host?: HostConfig; phone?: Instance }) => {
    const picked = req.cards ? req.cards.map((c) => ({ host: c.host, phone: c.running ?? c.phone })) : [{ host: req.host as HostConfig, phone: req.phone as Instance }];
    const sources = picked.map((x) => source(x.host, x.phone, deps.supports));
    const r = req.cards ? batchTargets(sources) : rowTarget(sources[0]);
    if ('message' in r) return deps.notify.warning(r.message);
    instances = new Map(picked.map((x) => [targetKey({ name: x.phone.name, hostIp: x.host.ip }), x]));
    state.targets = r.targets;
    state.open = true;
  });

  async function run({ plan, rows }: { plan: ApplyPlan; rows: Record<string, ProfileRecord> }) {
    const targets = state.targets;
    // Every item looks its target up here: keyed once, from the plain list rather than the reactive view of it.
    const targetByKey = new Map<string, ApplyTarget>();
    for (const t of toRaw(targets)) if (!targetByKey.has(targetKey(t))) targetByKey.set(targetKey(t), t);
    const entryOf = new Map<ActionItem, PlanEntry>();
    for (const entry of plan.entries) {
      const x = instances.get(entry.key) as { host: HostConfig; phone: Instance };
      entryOf.set({ name: entry.device, label: deps.labelOf(x.phone), host: x.host, phone: x.phone }, entry);
    }
    await deps.runner.runBatch(
      '写入真机参数（V2）',
      [...entryOf.keys()],
      (item) =>
        writeProfileItem(entryOf.get(item) as PlanEntry, rows, targetByKey, {
          write: (hostIp, apiPort, p) => v2Operations.setCustomProfile(hostIp, apiPort, p),
          record: appendProfileUsageApi,
        }),
    );
    // The dialog may have opened again for other instances while this batch ran: those targets stay. The closed
    // dialog lets go of this batch's list only once the result has painted: emptying it renders the hidden plan
    // table again (a row per instance), which would otherwise hold back the success text on a large batch.
    afterPaint(() => {
      if (!state.open && state.targets === targets) state.targets = [];
    });
  }

  const Host = defineComponent({
    name: 'ProfileApplyHost',
    setup() {
      return () => h(ApplyDialog, { modelValue: state.open, targets: state.targets, 'onUpdate:modelValue': (v: boolean) => (state.open = v), onConfirm: run });
    },
  });

  return { Host, uninstall };
}
