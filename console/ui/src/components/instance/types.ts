// What the instance dialogs take and give back.
import type { HostConfig } from '../../api/box/types';
import type { Instance } from '../../api/devices/instance';

export interface ResetTarget {
  name: string;
  label: string;
  androidType?: string;
  countryCode?: string;
  host: HostConfig;
}

export interface ResetChoice {
  countryCode: string;
  start: boolean;
}

// One occupied slot of a box, as the slot rules group it.
export interface SlotCard {
  slot: number;
  running: Instance | null;
  phone: Instance | null;
  phones: Instance[];
  total: number;
  candidates: Instance[];
}
