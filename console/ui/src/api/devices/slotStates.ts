// The proxy line recorded per slot of a box (kept by the console; by the page outside it).
import { invoke, isDesktop } from '../desktop';
import { readKey, writeKey } from '../../utils/persist';

export interface SlotState {
  host: string;
  indexNum: number;
  containerName: string;
  useIp: string | null;
}

const SLOT_STATES_KEY = 'device-slot-states';

function readLocal(): Record<string, SlotState> {
  try {
    const v = JSON.parse(readKey(SLOT_STATES_KEY) || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, SlotState>) : {};
  } catch {
    return {};
  }
}

export async function setSlotUseIp(boxIp: string, indexNum: number, containerName: string, useIp: string | null): Promise<void> {
  if (isDesktop()) {
    await invoke('set_slot_use_ip', { host: boxIp, indexNum, containerName, useIp: useIp ?? null });
    return;
  }
  const all = readLocal();
  all[`${boxIp}#${indexNum}`] = { host: boxIp, indexNum, containerName, useIp: useIp ?? '' };
  writeKey(SLOT_STATES_KEY, JSON.stringify(all));
}

export async function listSlotStates(boxIp: string): Promise<SlotState[]> {
  if (isDesktop()) return (await invoke<SlotState[]>('list_slot_states', { host: boxIp })) ?? [];
  return Object.values(readLocal()).filter((s) => s && s.host === boxIp && !!s.useIp);
}

// The exit IP of a slot's proxy line: up to its first ":".
export function exitIpOf(useIp: string | null | undefined): string {
  const t = String(useIp ?? '').trim();
  const colon = t.indexOf(':');
  return colon >= 0 ? t.slice(0, colon) : t;
}
