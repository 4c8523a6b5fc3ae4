import { describe, expect, it } from 'vitest';
import { batchesOf, groupByVersion, groupImages } from '../batchSwitch';
import type { Mirror } from '../mirrors';

const mirror = (name: string, ttype: string, os_ver: string, ttype2?: string[]): Mirror => ({ name, url: `reg/${name}`, ttype, os_ver, ttype2 });
const images = [mirror('a13', 'q1_v3', '13'), mirror('b13', 'q2_v3', '13', ['q3']), mirror('c13', 'q3_v3', '13'), mirror('a12', 'q1_v3', '12')];
const host = (id: string) => ({ id, name: id, ip: '127.0.0.1', port: 8000 });
const t = (name: string, box: string, image: string) => ({ phone: { id: name, name, image }, host: host(box), label: name });

describe('batch image switch', () => {
  it('three Android-13 instances on two boxes of different models: images fitting both, one batch per box', () => {
    const targets = [t('x', 'q2box', 'reg/c13'), t('y', 'q3box', 'reg/c13'), t('z', 'q3box', 'reg/c13'), t('u', 'q3box', 'unknown')];
    const { groups, unknown } = groupByVersion(targets, images);
    expect(unknown.map((x) => x.label)).toEqual(['u']);
    expect(groups.map((g) => [g.version, g.targets.length])).toEqual([[13, 3]]);
    const fit = groupImages(groups[0], images, { q2box: 'q2', q3box: 'q3' });
    expect(fit.map((m) => m.name)).toEqual(['a13', 'b13']);
    const batches = batchesOf(groups[0], 'reg/b13');
    expect(batches.map((b) => [b.host.id, b.targets.map((x) => x.label)])).toEqual([['q2box', ['x']], ['q3box', ['y', 'z']]]);
    expect(batchesOf(groups[0], 'reg/c13')).toEqual([]);
  });
});
