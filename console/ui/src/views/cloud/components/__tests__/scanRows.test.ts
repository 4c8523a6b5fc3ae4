import { describe, expect, it } from 'vitest';
import type { HostConfig } from '../../../../api/box/types';
import { classifyRows, mergeBatch, mergeRow, net24, subnetChoices, type ScanHit } from '../scanRows';

const hit = (ip: string, device_id = '', port = 8000): ScanHit => ({ ip, port, device_id });
const host = (id: string, ip: string, deviceId: string | null = id, port = 8000): HostConfig => ({ id, name: id, ip, port, deviceId });

describe('row status', () => {
  const configured = [
    host('HW-A', '10.0.0.5'),
    host('HW-M', '10.0.0.9'),
    host('10.0.0.7:8000', '10.0.0.7', null),
    host('10.0.0.8:8000', '10.0.0.8', 'HW-OTHER'),
  ];
  it.each<[string, ScanHit[], string[]]>([
    ['same address by id', [hit('10.0.0.5', 'HW-A')], ['configured']],
    ['moved', [hit('10.0.0.6', 'HW-M')], ['moved']],
    ['id repeats: not moved', [hit('10.0.0.6', 'HW-M'), hit('10.0.0.66', 'HW-M')], ['configured', 'configured']],
    ['hand-entered box answering with an id', [hit('10.0.0.7', 'HW-7')], ['adopt']],
    ['hand-entered box without id', [hit('10.0.0.7')], ['configured']],
    ['address with another identity', [hit('10.0.0.8', 'HW-8')], ['configured']],
    ['same id at two new addresses', [hit('10.0.0.20', 'D'), hit('10.0.0.21', 'D')], ['new', 'conflict']],
    ['new without id', [hit('10.0.0.30'), hit('10.0.0.31')], ['new', 'new']],
  ])('%s', (_n, hits, want) => {
    expect(classifyRows(hits, configured).map((r) => r.status)).toEqual(want);
  });

  it('a moved row carries the old address', () => {
    expect(classifyRows([hit('10.0.0.6', 'HW-M')], configured)[0]).toMatchObject({ oldIp: '10.0.0.9', oldPort: 8000 });
  });
});

describe('merging', () => {
  it('by identity: moves the box and drops whatever stood at the new address', () => {
    const r = mergeRow([host('HW', '10.0.0.1'), host('10.0.0.2:8000', '10.0.0.2', null)], hit('10.0.0.2', 'HW'));
    expect(r.list).toEqual([{ ...host('HW', '10.0.0.2') }]);
    expect([r.kind, r.message]).toEqual(['updated', { key: 'onboarding.scan.ipUpdated', values: { ip: '10.0.0.2' } }]);
  });

  it('by address: a hand-entered box takes the device id as its id, and the move is recorded', () => {
    const r = mergeRow([{ ...host('10.0.0.7:8000', '10.0.0.7', null), name: '一号' }], hit('10.0.0.7', 'HW7'));
    expect(r.list).toEqual([{ id: 'HW7', name: '一号', ip: '10.0.0.7', port: 8000, deviceId: 'HW7' }]);
    expect([r.kind, r.message.key, r.message.values, r.moved]).toEqual(['adopted', 'onboarding.scan.adopted', { name: '一号' }, ['10.0.0.7:8000', 'HW7']]);
  });

  it('a new box without identity is named after its address', () => {
    const r = mergeRow([], hit('192.168.3.44'));
    expect(r.list).toEqual([{ id: '192.168.3.44:8000', name: '盒子-44', ip: '192.168.3.44', port: 8000, deviceId: null }]);
    expect(r.kind).toBe('added');
  });

  it('a batch counts its outcomes and names the first added box', () => {
    const b = mergeBatch([host('10.0.0.7:8000', '10.0.0.7', null), host('HW-M', '10.0.0.9')], [
      hit('10.0.0.6', 'HW-M'),
      hit('10.0.0.40', 'N1'),
      hit('10.0.0.7', 'HW7'),
      hit('10.0.0.41'),
    ]);
    expect(b.counts).toEqual({ added: 2, updated: 1, adopted: 1 });
    expect([b.firstHostId, b.firstAddedId]).toEqual(['HW-M', 'N1']);
    expect(b.list.map((h) => h.id)).toEqual(['HW7', 'HW-M', 'N1', '10.0.0.41:8000']);
    expect(b.moves).toEqual({ '10.0.0.7:8000': 'HW7' });
  });
});

describe('subnets', () => {
  it.each([
    ['192.168.1.9', '192.168.1.0/24'],
    ['192.168.1.300', ''],
    ['a.b.c.d', ''],
  ])('%s', (ip, net) => expect(net24(ip)).toBe(net));

  it('prefers the boxes, then the computer, without repeats', () => {
    const net = { preferred: { ip: '10.1.1.5', cidr: '10.1.1.0/24' }, alternatives: [{ ip: '172.16.0.2', cidr: '172.16.0.0/24' }, { ip: '10.1.1.6', cidr: '10.1.1.0/24' }] };
    expect(subnetChoices([host('a', '192.168.1.2'), host('b', '192.168.2.2'), host('c', '192.168.1.3')], net)).toEqual({
      subnet: '192.168.1.0/24',
      others: ['192.168.2.0/24', '10.1.1.0/24', '172.16.0.0/24'],
    });
    expect(subnetChoices([], net).subnet).toBe('10.1.1.0/24');
    expect(subnetChoices([], null)).toEqual({ subnet: '', others: [] });
  });
});
