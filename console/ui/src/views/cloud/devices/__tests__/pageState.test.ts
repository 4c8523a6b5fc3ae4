import { beforeEach, describe, expect, it } from 'vitest';
import type { Instance } from '../../../../api/devices/instance';
import type { HostGroup } from '../../../../store/modules/cloud';
import { moveHostIds, pruneSlots, slotSurvives } from '../state/pruneSlots';
import { PICK_KEY, readSlotList, SCOPE_KEY, writeSlotList } from '../state/slotList';
import { buildCards, countText, hostTagForm, hostTone, selectAllCandidates } from '../wall/cards';
import { boxCheckState, boxCountLine, metaLine, searchTree, toggleBox } from '../tree/treeRows';

const inst = (name: string, indexNum: number, status: string, extra: Partial<Instance> = {}): Instance => ({ id: name, name, indexNum, status, ...extra });
const host = (id: string, ip: string) => ({ id, name: `box-${id}`, ip, port: 8000 });
const group = (id: string, ip: string, devices: Instance[], error: string | null = null): HostGroup => ({ host: host(id, ip), devices, error });

const A = group('A', '127.0.0.21', [
  inst('a1', 1, 'running', { ip: '10.0.0.1' }),
  inst('a1b', 1, 'exited', { started: '2024-03-04 05:06:07' }),
  inst('a2', 2, 'running'),
  inst('a3', 3, 'running'),
  inst('a4', 4, 'exited'),
]);
const B = group('B', '127.0.0.22', [inst('zz', 1, 'running'), inst('bb', 2, 'exited', { started: '2024-01-01' })]);
const texts = {
  deviceCount: (r: number, t: number) => `在跑 ${r}/${t}`,
  mateRunning: (n: string) => `同坑「${n}」在跑`,
  mates: (c: number) => `同坑备机 ${c} 台`,
  lastStarted: (d: string) => `最近开过 ${d}`,
  neverStarted: '从未开机',
};
const name = (i: Instance) => i.name;

beforeEach(() => localStorage.clear());

describe('stored slot lists', () => {
  it('reads only version 1 with valid keys and saves at most 200', () => {
    writeSlotList(SCOPE_KEY, Array.from({ length: 250 }, (_, i) => `A#${i + 1}`));
    expect(readSlotList(SCOPE_KEY)).toHaveLength(200);
    for (const raw of ['{"v":2,"slots":["A#1"]}', 'not json', '{"v":1,"slots":["A#1","bad","#2","A#0","A#1"]}']) {
      localStorage.clear();
      localStorage.setItem(PICK_KEY, raw);
      const got = readSlotList(PICK_KEY);
      expect(got.length <= 1).toBe(true);
    }
    expect(readSlotList(PICK_KEY)).toEqual(['A#1']);
  });
});

describe('pruning', () => {
  const hosts = [host('A', '127.0.0.21'), host('B', '127.0.0.22'), host('C', '127.0.0.23'), host('D', '127.0.0.24')];
  it('keeps unreachable and unlisted boxes, drops emptied slots and removed boxes, after moving box ids', () => {
    const down = group('B', '127.0.0.22', [], 'timeout');
    const moved = moveHostIds(['old#2', 'A#9', 'B#5', 'C#1', 'X#1', 'A#2'], { old: 'A' });
    expect(moved).toEqual(['A#2', 'A#9', 'B#5', 'C#1', 'X#1']);
    const r = pruneSlots(moved, slotSurvives(hosts, [A, down]));
    expect(r).toEqual({ slots: ['A#2', 'B#5', 'C#1'], removed: 2 });
  });
});

describe('cards', () => {
  it('one card per scoped slot, box order, by sort mode', () => {
    const scope = ['B#2', 'B#1', 'A#3', 'A#1', 'A#4'];
    const auto = buildCards(scope, [A, B], 'auto');
    expect(auto.map((c) => c.key)).toEqual(['A#1', 'A#3', 'A#4', 'B#1', 'B#2']);
    expect(auto[0]).toMatchObject({ total: 2, action: 'switch', deviceKey: '127.0.0.21:30000' });
    expect(auto[2]).toMatchObject({ action: 'power', deviceKey: '' });
    expect(buildCards(scope, [A, B], 'status').map((c) => c.key)).toEqual(['A#1', 'A#3', 'A#4', 'B#1', 'B#2']);
    expect(buildCards(['A#4', 'A#3', 'B#1', 'B#2'], [A, B], 'name').map((c) => c.phone.name)).toEqual(['a3', 'a4', 'bb', 'zz']);
  });

  it('counts, tones and select-all', () => {
    const across = (n: number, b: number) => `显示 ${n} 台 · 跨 ${b} 个盒子`;
    expect(countText(['A#1', 'B#1'], (n) => `显示 ${n} 台`, across)).toBe('显示 2 台 · 跨 2 个盒子');
    expect(countText(['A#1'], (n) => `显示 ${n} 台`, across)).toBe('显示 1 台');
    expect(hostTone('A')).toBe(['#5c74a8', '#7b6ea8', '#5f8a84', '#8a7a63', '#77855f', '#8a6f79'][65 % 6]);
    expect([9, 10, 15].map(hostTagForm)).toEqual(['full', 'compact', 'dot']);
    expect(selectAllCandidates(['A#4'], [A, B])).toEqual(['A#4', 'A#1', 'A#2', 'A#3', 'B#1']);
  });
});

describe('tree', () => {
  it('box count, check states and the instance meta line', () => {
    expect(boxCountLine(A, '盒子不可达', texts)).toBe('在跑 3/5');
    expect(boxCountLine(group('C', '1', [], 'x'), '盒子不可达', texts)).toBe('盒子不可达');
    expect(boxCheckState(A, [])).toBe('unchecked');
    expect(boxCheckState(A, ['A#1'])).toBe('half');
    expect(boxCheckState(A, toggleBox(A, ['A#4']))).toBe('checked');
    expect(toggleBox(A, ['A#1', 'A#2', 'A#3', 'A#4'])).toEqual(['A#4']);
    expect(boxCheckState(group('E', '1', [inst('e', 1, 'exited')]), [])).toBe('disabled');
    const [a1, a1b, , , a4] = A.devices;
    expect(metaLine(a1b, A.devices, name, texts)).toBe('无 IP · ADB 30000 · 同坑「a1」在跑');
    expect(metaLine(a1, A.devices, name, texts)).toBe('10.0.0.1 · ADB 30000 · 同坑备机 1 台');
    expect(metaLine(a4, A.devices, name, texts)).toBe('无 IP · ADB 30300 · 从未开机');
    expect(metaLine(B.devices[1], B.devices, name, texts)).toBe('无 IP · ADB 30100 · 最近开过 2024-01-01');
  });

  it.each([
    ['', ['A:a1,a1b,a2,a3,a4', 'B:zz,bb']],
    ['box-b', ['B:zz,bb']],
    ['3号坑', ['A:a3']],
    ['#2', ['A:a2', 'B:bb']],
    ['4', ['A:a4']],
    ['30100', ['A:a2', 'B:bb']],
    ['nothing', []],
  ])('search %s', (q, want) => {
    expect(searchTree([A, B], q, name).map((b) => `${b.group.host.id}:${b.instances.map((i) => i.name).join(',')}`)).toEqual(want);
  });
});
