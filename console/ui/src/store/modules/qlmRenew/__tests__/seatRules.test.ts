import { describe, expect, it } from 'vitest';
import { blockAfterRefusal, orderGate } from '../orderGate';
import { errorTextOf, qlmErrorText } from '../qlmErrors';
import {
  boxErrorText,
  buildBoxRow,
  buildSeats,
  configuredBoxId,
  modelNameOf,
  parseSeatKey,
  slotCountOfModel,
  sumStats,
  targetsOf,
  tokenDaysLeft,
  totalYuan,
} from '../seatRules';

describe('slot counts by model', () => {
  it.each([
    [{ model: 'p1xyz-2' }, 'P1XYZ', 24],
    [{ model: 'rk3588' }, 'RK3588', 12],
    [{ model: '', version: 'v2-p1pro-20240101' }, 'P1PRO', 24],
    [{ model: '3588', rk182x: 'y' }, 'RK182X', 12],
    [{ houmoM50: 'y' }, 'HoumoM50', 12],
    [{}, '', 12],
    [null, '', 12],
  ])('%j is %s with %i seats', (info, name, slots) => {
    expect(modelNameOf(info as never)).toBe(name);
    expect(slotCountOfModel(name)).toBe(slots);
  });

  it.each([
    [{ id: 'abc', deviceId: 'HW1' }, 'HW1'],
    [{ id: 'abc' }, 'abc'],
    [{ id: 'default' }, ''],
    [{ id: '10.0.0.2:8000', deviceId: null }, ''],
  ])('the configured id of %j is %j', (host, id) => expect(configuredBoxId(host as never)).toBe(id));
});

describe('seats', () => {
  const report = {
    rabbet: 'HW1',
    seats: {
      '1': { state: 0, extime: '2199-01-01 00:00:00', utime: 5_000_000_000 },
      '2': { state: 1, extime: '2026-12-18 10:00:00', utime: 3 * 86400 - 10 },
      '3': { state: 2, extime: '2026-12-01 00:00:00', utime: 0 },
      '4': { state: 7, extime: '', utime: -1 },
      '30': { state: 0, extime: '2027-01-01 00:00:00', utime: 1 },
    },
  };

  it('builds every slot up to the larger of probe and report', () => {
    const seats = buildSeats('h1', 24, report);
    expect(seats).toHaveLength(30);
    expect(seats.slice(0, 5).map((s) => [s.key, s.kind, s.permanent, s.daysLeft])).toEqual([
      ['h1#1', 'normal', true, null],
      ['h1#2', 'expiring', false, 3],
      ['h1#3', 'expired', false, 0],
      ['h1#4', 'empty', false, 0],
      ['h1#5', 'empty', false, 0],
    ]);
    expect(seats[4].state).toBe(-1);
    expect(buildSeats('h', 0, undefined)).toHaveLength(1);
    expect(buildSeats('h', 12.7, undefined)).toHaveLength(12);
  });

  it('makes box rows and sums their tiles', () => {
    const rows = [
      buildBoxRow({ id: 'h1', name: 'A', ip: '1.1.1.1', port: 80, deviceId: 'HW1' }, { deviceId: 'HW1', slotCount: 24, at: 0 }, [
        { ...report, error: '' },
      ]),
      buildBoxRow({ id: '1.1.1.2:80', name: 'B', ip: '1.1.1.2', port: 80 }, undefined, []),
      buildBoxRow({ id: 'h3', name: 'C', ip: '1.1.1.3', port: 80 }, undefined, [
        { rabbet: 'h3', seats: {}, error: 'QLM|NOT_FOUND|该盒子不在当前Quilmark账号下（或未开通授权）' },
      ]),
    ];
    expect(rows.map((r) => [r.slotCount, r.unsynced, r.deviceId])).toEqual([
      [30, false, 'HW1'],
      [12, true, ''],
      [12, false, 'h3'],
    ]);
    expect(boxErrorText(rows[2].error)).toBe('该盒子不在当前Quilmark账号下（或未开通授权）');
    expect(boxErrorText('plain|two')).toBe('plain|two');
    const total = sumStats(rows);
    expect(total).toEqual({ total: 54, normal: 2, expiring: 1, expired: 1, empty: 50 });
    expect(total.normal + total.expiring + total.expired + total.empty).toBe(total.total);

    const { targets, mapped } = targetsOf(['h1#2', 'h1#2', 'h1#3', '1.1.1.2:80#5', 'h3#1', '#1', 'h1#0', 'h1#x'], rows);
    expect(mapped).toBe(4);
    expect(targets).toEqual([
      { rabbet: 'HW1', seats: ['2', '3'] },
      { rabbet: 'h3', seats: ['1'] },
    ]);
  });

  it.each([
    ['h#5', { hostId: 'h', slot: 5 }],
    ['1.2.3.4:80#12', { hostId: '1.2.3.4:80', slot: 12 }],
    ['a#b#3', { hostId: 'a#b', slot: 3 }],
    ['#3', null],
    ['h3', null],
    ['h#0', null],
    ['h#1.5', null],
  ])('seat key %j', (key, seat) => expect(parseSeatKey(key)).toEqual(seat));
});

describe('money, gate and texts', () => {
  it.each([
    ['19.9', 3, '59.70'],
    ['0.1', 3, '0.30'],
    ['12.345', 1, '12.34'],
    ['10', 2, '20.00'],
    ['-1', 2, '-'],
    ['abc', 2, '-'],
    [undefined, 2, '-'],
  ])('%j × %i = %s', (price, n, total) => expect(totalYuan(price, n)).toBe(total));

  it('gates orders', () => {
    const now = 1_000_000;
    expect(orderGate(now, 0, 0)).toBeNull();
    expect(orderGate(now, now + 599_500, 0)).toEqual({ kind: 'blocked', minutes: 10, seconds: 0 });
    expect(orderGate(now, now + 595_000, 0)).toEqual({ kind: 'blocked', minutes: 9, seconds: 55 });
    expect(orderGate(now, 0, now - 30_000)).toEqual({ kind: 'interval', minutes: 0, seconds: 30 });
    expect(orderGate(now, 0, now - 60_000)).toBeNull();
    expect(blockAfterRefusal('403', now)).toBe(now + 600_000);
    expect(blockAfterRefusal('3013', now)).toBe(now + 60_000);
    expect(blockAfterRefusal('60004', now)).toBe(0);
  });

  it.each([
    ['QLM|202|need code', '该账号需要短信验证码，请填写后重试', 'need code'],
    ['QLM|9999|平台说了算', '平台说了算', '平台说了算'],
    ['QLM|9999|', 'QLM|9999|', 'QLM|9999|'],
    ['database is locked', 'database is locked', 'database is locked'],
  ])('%j shows %j', (message, shown, text) => {
    expect(qlmErrorText(message)).toBe(shown);
    expect(errorTextOf(message)).toBe(text);
  });

  it('counts token days', () => {
    expect(tokenDaysLeft(null, 0)).toBeNull();
    expect(tokenDaysLeft(86_400_000 * 2 + 1, 0)).toBe(3);
    expect(tokenDaysLeft(1, 5)).toBe(0);
  });
});
