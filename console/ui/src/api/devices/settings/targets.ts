// An instance as the settings dialogs address it: its box, its API port and the operations of its family.
import type { HostConfig } from '../../box/types';
import type { Instance } from '../instance';
import { apiFamilyOf, capabilitiesOf, type ApiFamily, type Capability } from '../instanceApi/capabilities';
import { v2Operations, v3Operations } from '../instanceOps';
import { apiPortOf } from '../ports';

export interface SettingsTarget {
  name: string;
  label: string;
  apiPort: string;
  androidType: string;
  family: ApiFamily;
  running: boolean;
  indexNum: number;
  host: HostConfig;
  phone: Instance;
}

export function settingsTarget(host: HostConfig, phone: Instance, label: string): SettingsTarget {
  return {
    name: phone.name,
    label: label || phone.name,
    apiPort: apiPortOf(phone),
    androidType: String(phone.androidType ?? ''),
    family: apiFamilyOf(String(phone.androidType ?? '')),
    running: phone.status === 'running',
    indexNum: Number(phone.indexNum) || 0,
    host,
    phone,
  };
}

export const supportsCap = (t: Pick<SettingsTarget, 'family'>, cap: Capability): boolean => capabilitiesOf(t.family).includes(cap);
export const opsOf = (t: Pick<SettingsTarget, 'family'>) => (t.family === 'V3' ? v3Operations : v2Operations);
