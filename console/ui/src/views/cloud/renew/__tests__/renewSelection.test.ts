import { describe, expect, it } from 'vitest';
import { buildBoxRow, SEAT_KINDS } from '../../../../store/modules/qlmRenew/seatRules';
import { firstSelection, pickSeats, selectionCounts, togglePill } from '../renewSelection';
import { paymentImage, pngDataUrl } from '../payQr';

const rows = [
  buildBoxRow({ id: 'a', name: 'A', ip: '', port: 1, deviceId: 'HA' }, { deviceId: 'HA', slotCount: 6, at: 0 }, [
    {
      rabbet: 'HA',
      seats: {
        '1': { state: 0, extime: '2027-01-01', utime: 9 },
        '2': { state: 1, extime: '2026-12-20', utime: 9 },
        '3': { state: 2, extime: '2026-12-01', utime: 0 },
      },
    },
  ]),
  buildBoxRow({ id: 'b', name: 'B', ip: '', port: 1, deviceId: 'HB' }, { deviceId: 'HB', slotCount: 6, at: 0 }, [
    { rabbet: 'HB', seats: { '5': { state: 2, extime: '2026-12-01', utime: 0 } } },
  ]),
];

describe('seat selection', () => {
  it.each([
    ['a', '3', ['a#3'], true],
    ['a', '5', ['a#5'], true],
    ['a', '7', ['a#2', 'a#3', 'b#5'], false],
    ['b', '9', ['a#2', 'a#3', 'b#5'], false],
    [undefined, undefined, ['a#2', 'a#3', 'b#5'], false],
  ])('host %j slot %j picks %j', (host, slot, keys, drop) =>
    expect(firstSelection(rows, host, slot)).toEqual({ keys, dropQuery: drop }),
  );

  it('turns every pill back on when the last goes off', () => {
    let on = new Set(SEAT_KINDS);
    for (const k of SEAT_KINDS.slice(0, 3)) on = togglePill(on, k);
    expect([...on]).toEqual(['expired']);
    expect(togglePill(on, 'expired')).toEqual(new Set(SEAT_KINDS));
  });

  it('picks only seats of kinds that are on, and counts kinds and boxes', () => {
    const seats = rows.flatMap((r) => r.seats);
    const on = new Set(['expired', 'normal'] as const);
    const all = pickSeats(new Set(['a#2']), seats, on, 'all');
    expect([...all].sort()).toEqual(['a#1', 'a#2', 'a#3', 'b#5']);
    expect([...pickSeats(all, seats, on, 'none')]).toEqual(['a#2']);
    expect([...pickSeats(new Set(['a#1']), seats, on, 'invert')].sort()).toEqual(['a#3', 'b#5']);
    expect(selectionCounts(all, rows)).toEqual({ empty: 0, normal: 1, expiring: 1, expired: 2, boxes: 2 });
  });
});

describe('payment codes', () => {
  const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
  it.each([
    [png, `data:image/png;base64,${png}`],
    [`data:image/png;base64,${png}`, `data:image/png;base64,${png}`],
    ['https://pay.example/qr?o=1', null],
    [btoa('GIF89a-not-a-png'), null],
    ['', null],
  ])('%j', (text, url) => expect(pngDataUrl(text)).toBe(url));

  it('draws a content text as a QR image and keeps the spinner for nothing', async () => {
    expect(await paymentImage('')).toBeNull();
    expect(await paymentImage(png)).toBe(`data:image/png;base64,${png}`);
    const drawn = await paymentImage('https://pay.example/qr?o=1');
    expect(drawn).toMatch(/^data:image\/png;base64,/);
    expect(pngDataUrl(drawn!)).toBe(drawn);
  });
});
