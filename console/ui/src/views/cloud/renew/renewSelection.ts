// The renewal page's seat selection: the first pick after a sync, filter pills and bulk picks over all boxes.
import type { HistoryState, RouterHistory } from 'vue-router';
import { SEAT_KINDS, type BoxRow, type Seat, type SeatKind } from '../../../store/modules/qlmRenew/seatRules';

// The seat named by the address (only that one, and the query goes), else every expiring or expired seat.
export function firstSelection(rows: BoxRow[], host: unknown, slot: unknown): { keys: string[]; dropQuery: boolean } {
  if (typeof host === 'string' && typeof slot === 'string' && /^\d+$/.test(slot)) {
    const seat = rows.find((r) => r.hostId === host)?.seats.find((s) => s.slot === Number(slot));
    if (seat) return { keys: [seat.key], dropQuery: true };
  }
  const keys: string[] = [];
  for (const r of rows) for (const s of r.seats) if (s.kind === 'expiring' || s.kind === 'expired') keys.push(s.key);
  return { keys, dropQuery: false };
}

// The layout keys pages by their full address, so dropping the query remounts the page. The pick made from the
// address rides on the history entry that replaces it: only the page made for that entry takes it, once, and a
// switch that never completes (the member went elsewhere meanwhile) leaves nothing behind for a later visit.
const HANDED_PICK = 'seatPick';
export const handedPickState = (keys: string[]): HistoryState => ({ [HANDED_PICK]: [...keys] });
export function takeHandedPick(history: RouterHistory): string[] | null {
  const keys = history.state[HANDED_PICK];
  if (!Array.isArray(keys)) return null;
  history.replace(history.location, { ...history.state, [HANDED_PICK]: null });
  return keys.filter((k): k is string => typeof k === 'string');
}

// Turning the last pill off turns all of them on again.
export function togglePill(on: Set<SeatKind>, kind: SeatKind): Set<SeatKind> {
  const next = new Set(on);
  if (next.has(kind)) next.delete(kind);
  else next.add(kind);
  return next.size ? next : new Set(SEAT_KINDS);
}

export type BulkPick = 'all' | 'none' | 'invert';

export function pickSeats(selected: Set<string>, seats: Seat[], on: Set<SeatKind>, pick: BulkPick): Set<string> {
  const next = new Set(selected);
  for (const s of seats) {
    if (!on.has(s.kind)) continue;
    if (pick === 'all' || (pick === 'invert' && !next.has(s.key))) next.add(s.key);
    else next.delete(s.key);
  }
  return next;
}

// Kinds among the selected seats, and the number of distinct boxes they lie on.
export function selectionCounts(selected: Set<string>, rows: BoxRow[]): Record<SeatKind, number> & { boxes: number } {
  const out = { empty: 0, normal: 0, expiring: 0, expired: 0, boxes: 0 };
  for (const r of rows) {
    let any = false;
    for (const s of r.seats) {
      if (!selected.has(s.key)) continue;
      out[s.kind] += 1;
      any = true;
    }
    if (any) out.boxes += 1;
  }
  return out;
}
