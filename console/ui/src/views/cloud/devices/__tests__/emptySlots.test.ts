import { describe, expect, it } from 'vitest';
import type { HostGroup } from '../../../../store/modules/cloud';
import { buildBoxRow } from '../../../../store/modules/qlmRenew/seatRules';
import { emptySlotsOf } from '../wall/emptySlots';

const host = (id: string) => ({ id, name: id, ip: '127.0.0.9', port: 8000, deviceId: `hw${id}` });
const group = (id: string, slots: number[]): HostGroup => ({
  host: host(id),
  devices: slots.map((s) => ({ id: `${id}${s}`, name: `${id}_${s}`, indexNum: s, status: s % 2 ? 'running' : 'exited' })),
  error: null,
});

describe('empty slot cards', () => {
  it('a reported box: free slots marked by their seat; an unreported one by the slot count alone', () => {
    const rows = {
      A: buildBoxRow(host('A'), { deviceId: 'hwA', slotCount: 4, at: 1 }, [
        { rabbet: 'hwA', seats: { '1': { state: 0, extime: '', utime: 9e6 }, '3': { state: 2, extime: '', utime: 0 }, '4': { state: 0, extime: '', utime: 9e6 } } },
      ]),
      B: buildBoxRow(host('B'), undefined, []),
    } as Record<string, ReturnType<typeof buildBoxRow>>;
    const groups = [group('A', [1]), group('B', [1, 2, 2])];
    const empties = emptySlotsOf(['A', 'B', 'gone'], groups, (id) => rows[id] ?? null);
    expect(empties.filter((e) => e.hostId === 'A').map((e) => `${e.slot}:${e.kind}`)).toEqual(['2:empty', '3:expired', '4:free']);
    const b = empties.filter((e) => e.hostId === 'B');
    expect(b.map((e) => e.slot)).toEqual([3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
    expect(b.every((e) => e.kind === 'free' && e.key === `B#${e.slot}`)).toBe(true);
  });
});
