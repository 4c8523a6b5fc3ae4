// The cards for a box's free slots when the wall shows empty slots: every slot from 1 to the box's seat slot count
// that holds no instance at all, marked with its seat's state (an expired seat, a seat never opened) or, for a
// box the vendor never reported, simply as free.
import type { HostGroup } from '../../../../store/modules/cloud';
import type { BoxRow } from '../../../../store/modules/qlmRenew/seatRules';
import { DEFAULT_SLOTS } from '../../../../store/modules/qlmRenew/seatRules';

export interface EmptySlot {
  hostId: string;
  slot: number;
  key: string;
  kind: 'free' | 'empty' | 'expired';
}

export function emptySlotsOf(hostIds: readonly string[], groups: readonly HostGroup[], seatsOf: (hostId: string) => BoxRow | null): EmptySlot[] {
  const out: EmptySlot[] = [];
  for (const hostId of hostIds) {
    const group = groups.find((g) => g.host.id === hostId);
    if (!group) continue;
    const taken = new Set(group.devices.map((d) => Number(d.indexNum)));
    const row = seatsOf(hostId);
    const reported = !!row && row.stats.normal + row.stats.expiring + row.stats.expired > 0;
    const count = row?.slotCount ?? DEFAULT_SLOTS;
    for (let slot = 1; slot <= count; slot += 1) {
      if (taken.has(slot)) continue;
      const seat = row?.seats.find((s) => s.slot === slot);
      const kind = !reported ? 'free' : seat?.kind === 'expired' ? 'expired' : seat?.kind === 'empty' || !seat ? 'empty' : 'free';
      out.push({ hostId, slot, key: `${hostId}#${slot}`, kind });
    }
  }
  return out;
}
