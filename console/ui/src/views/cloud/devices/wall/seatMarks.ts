// The vendor's seat state as the devices page shows it: a mark on a slot whose seat has expired or is about to,
// a box's counts once the vendor reported it, and the page's alert with its once-a-day dismissal. Boxes the vendor
// never reported (no account, not synchronised) get no mark and no counts.
import type { BoxRow, Seat, SeatStats } from '../../../../store/modules/qlmRenew/seatRules';

export interface SeatMark {
  kind: 'expired' | 'expiring';
  text: string;
  title: string;
}

export interface SeatTexts {
  expired: string;
  expiring: string;
  normal: string;
  empty: string;
  daysLeft: (days: number) => string;
  expiredAt: (date: string) => string;
  expireAt: (date: string) => string;
}

export const ALERT_DISMISS_KEY = 'qlm-license-alert-dismissed';

const dayOf = (extime: string): string => extime.slice(0, 10);

export function seatMarkOf(seat: Seat | null | undefined, texts: SeatTexts): SeatMark | null {
  if (!seat) return null;
  if (seat.kind === 'expired') return { kind: 'expired', text: texts.expired, title: seat.extime ? texts.expiredAt(dayOf(seat.extime)) : texts.expired };
  if (seat.kind !== 'expiring') return null;
  return {
    kind: 'expiring',
    text: seat.daysLeft !== null && seat.daysLeft > 0 ? texts.daysLeft(seat.daysLeft) : texts.expiring,
    title: seat.extime ? texts.expireAt(dayOf(seat.extime)) : texts.expiring,
  };
}

const reported = (s: SeatStats): boolean => s.normal + s.expiring + s.expired > 0;

// "正常 10 · 即将到期 1 · 已欠费 1", the kinds that occur; empty for a box without a report.
export function seatCountsText(stats: SeatStats | null | undefined, texts: SeatTexts): string {
  if (!stats || !reported(stats)) return '';
  const parts: [number, string][] = [
    [stats.normal, texts.normal],
    [stats.expiring, texts.expiring],
    [stats.expired, texts.expired],
    [stats.empty, texts.empty],
  ];
  return parts
    .filter(([n]) => n > 0)
    .map(([n, label]) => `${label} ${n}`)
    .join(' · ');
}

export const hasSeatIssue = (row: Pick<BoxRow, 'stats'> | null | undefined): boolean => !!row && row.stats.expired + row.stats.expiring > 0;

export interface SeatAlert {
  expired: number;
  expiring: number;
  boxes: number;
}

export function seatAlertOf(rows: readonly Pick<BoxRow, 'stats'>[]): SeatAlert | null {
  const a: SeatAlert = { expired: 0, expiring: 0, boxes: 0 };
  for (const r of rows) {
    if (!hasSeatIssue(r)) continue;
    a.expired += r.stats.expired;
    a.expiring += r.stats.expiring;
    a.boxes += 1;
  }
  return a.boxes ? a : null;
}

// The local calendar day, "YYYY-MM-DD".
export function localDay(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

// The stored value that hides the alert: today's date and the counts it was closed at.
export const alertDismissValue = (a: SeatAlert, ms: number): string => `${localDay(ms)}|${a.expired}|${a.expiring}`;
