// Switching a slot from its running instance to another: stop, wait until the old one has left "running",
// start the new one, forget the slot's exit IP.
import { boxApi } from '../../../api/box/boxApi';
import { now } from '../../../api/box/clock';
import type { HostConfig } from '../../../api/box/types';
import type { Instance } from '../../../api/devices/instance';
import { setSlotUseIp } from '../../../api/devices/slotStates';
import { wait } from './pullAndUpgrade';

export const STOP_POLL_MS = 1500;
export const STOP_TIMEOUT_MS = 20000;

export interface SlotSwitch {
  host: HostConfig;
  from: { name: string; slot: number };
  to: { name: string };
  onProgress?: (step: 'stopping' | 'starting' | 'done', name: string) => void;
  stopTimeoutMs?: number;
}

export async function switchSlot({ host, from, to, onProgress, stopTimeoutMs = STOP_TIMEOUT_MS }: SlotSwitch): Promise<void> {
  onProgress?.('stopping', from.name);
  await boxApi.stop(from.name, host);
  const end = now() + stopTimeoutMs;
  for (;;) {
    let running = false;
    try {
      const r = await boxApi.getByName<Instance>(from.name, host);
      running = (r?.list ?? []).some((x) => x.name === from.name && x.status === 'running');
    } catch {
      running = false;
    }
    if (!running) break;
    if (now() >= end) throw new Error(`等待 ${from.name} 关机超时`);
    await wait(STOP_POLL_MS);
  }
  onProgress?.('starting', to.name);
  await boxApi.start(to.name, host);
  await setSlotUseIp(host.ip, from.slot, from.name, null).catch(() => undefined);
  onProgress?.('done', to.name);
}
