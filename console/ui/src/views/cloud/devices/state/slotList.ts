// Lists of slot keys kept in local storage as {v: 1, slots}: the wall's scope and its pick.
import { isValidSlotKey } from '../../../../api/devices/instance';
import { readKey, writeKey } from '../../../../utils/persist';

export const SCOPE_KEY = 'cloud-device-scope';
export const PICK_KEY = 'cloud-device-wall-pick';
const MAX_SAVED = 200;

export function readSlotList(key: string): string[] {
  try {
    const v = JSON.parse(readKey(key) || 'null');
    if (!v || v.v !== 1 || !Array.isArray(v.slots)) return [];
    return [...new Set((v.slots as unknown[]).filter(isValidSlotKey))];
  } catch {
    return [];
  }
}

export function writeSlotList(key: string, slots: string[]): void {
  try {
    writeKey(key, JSON.stringify({ v: 1, slots: slots.slice(0, MAX_SAVED) }));
  } catch {
    // storage is best effort
  }
}
