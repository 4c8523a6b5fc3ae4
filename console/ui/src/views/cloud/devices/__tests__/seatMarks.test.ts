import { describe, expect, it } from 'vitest';
import type { Seat } from '../../../../store/modules/qlmRenew/seatRules';
import { buildSeats, emptyStats, statsOf } from '../../../../store/modules/qlmRenew/seatRules';
import { alertDismissValue, hasSeatIssue, localDay, seatAlertOf, seatCountsText, seatMarkOf, type SeatTexts } from '../wall/seatMarks';

const texts: SeatTexts = {
  expired: '已欠费',
  expiring: '即将到期',
  normal: '正常',
  empty: '无实例',
  daysLeft: (d) => `剩 ${d} 天`,
  expiredAt: (d) => `已于 ${d} 到期`,
  expireAt: (d) => `到期 ${d}`,
};

const seats = buildSeats('b1', 4, {
  rabbet: 'hw1',
  seats: {
    '1': { state: 0, extime: '2027-06-01 00:00:00', utime: 200 * 86400 },
    '2': { state: 1, extime: '2026-12-18 10:00:00', utime: 2.5 * 86400 },
    '3': { state: 2, extime: '2026-12-01 00:00:00', utime: 0 },
  },
});
const bySlot = (n: number): Seat => seats.find((s) => s.slot === n)!;

describe('seat marks', () => {
  it.each([
    [1, null],
    [2, { kind: 'expiring', text: '剩 3 天', title: '到期 2026-12-18' }],
    [3, { kind: 'expired', text: '已欠费', title: '已于 2026-12-01 到期' }],
    [4, null],
  ])('slot %i', (slot, mark) => {
    expect(seatMarkOf(bySlot(slot), texts)).toEqual(mark);
  });

  it('an expiring seat without days left, and no seat at all', () => {
    expect(seatMarkOf({ ...bySlot(2), daysLeft: 0, extime: '' }, texts)).toEqual({ kind: 'expiring', text: '即将到期', title: '即将到期' });
    expect(seatMarkOf(null, texts)).toBeNull();
  });

  it('counts only for a reported box', () => {
    expect(seatCountsText(statsOf(seats), texts)).toBe('正常 1 · 即将到期 1 · 已欠费 1 · 无实例 1');
    expect(seatCountsText(statsOf(buildSeats('b2', 12, undefined)), texts)).toBe('');
    expect(seatCountsText(null, texts)).toBe('');
  });

  it('the alert sums the boxes concerned, and its dismissal value is day and counts', () => {
    const issue = { stats: statsOf(seats) };
    const fine = { stats: { ...emptyStats(), total: 2, normal: 2 } };
    expect(hasSeatIssue(fine)).toBe(false);
    expect(seatAlertOf([fine])).toBeNull();
    const a = seatAlertOf([issue, fine, issue])!;
    expect(a).toEqual({ expired: 2, expiring: 2, boxes: 2 });
    const at = new Date(2026, 11, 5, 23, 30).getTime();
    expect(localDay(at)).toBe('2026-12-05');
    expect(alertDismissValue(a, at)).toBe('2026-12-05|2|2');
  });
});
