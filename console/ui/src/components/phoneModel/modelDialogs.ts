// Named openers of the phone-model dialogs: each resolves when its dialog closes, with what the user confirmed
// (null when closed without it). ModelDialogHost renders them.
import { reactive } from 'vue';
import type { HostConfig } from '../../api/box/types';
import type { PackCandidate } from '../../api/devices/packAssignment';
import type { ModelChoice } from '../../api/devices/phoneModels';
import type { V2Choice } from '../../api/devices/modelChoice';

export interface ModelTarget {
  key: string; // the container id
  name: string;
  label: string;
  image?: string;
  hostId: string;
}

export interface CustomChoice {
  mode: 'customPacks';
  assignments: { deviceId: string; pack: PackCandidate }[];
}

export type V3Choice = ModelChoice | CustomChoice;

type Settle<T> = ((v: T | null) => void) | null;

export const modelDialogState = reactive({
  v3: { open: false, seq: 0, targets: [] as ModelTarget[], boxes: [] as HostConfig[], reset: false, settle: null as Settle<V3Choice> },
  v2: { open: false, seq: 0, targets: [] as ModelTarget[], settle: null as Settle<V2Choice> },
});

export function settleModel<T>(d: { open: boolean; settle: Settle<T> }, value: T | null): void {
  d.open = false;
  const s = d.settle;
  d.settle = null;
  s?.(value);
}

export const openChangeModelDialog = (targets: ModelTarget[], boxes: HostConfig[], reset: boolean) =>
  new Promise<V3Choice | null>((resolve) => {
    const d = modelDialogState.v3;
    settleModel(d, null);
    Object.assign(d, { targets, boxes, reset, seq: d.seq + 1, open: true, settle: resolve });
  });

export const openChangeModelV2Dialog = (targets: ModelTarget[]) =>
  new Promise<V2Choice | null>((resolve) => {
    const d = modelDialogState.v2;
    settleModel(d, null);
    Object.assign(d, { targets, seq: d.seq + 1, open: true, settle: resolve });
  });
