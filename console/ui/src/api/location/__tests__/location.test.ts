import { describe, expect, it } from 'vitest';
import { lcgRandom } from '../../../utils/randomSource';
import { lookupIp, parseRectangle, readIpLookupReply } from '../ipLookup';
import { distanceMeters, formatPoint, maskKey, parseCoordinate, randomPointInRect, spreadPoint, targetPoints } from '../locationRules';

describe('points', () => {
  it.each([
    ['91', 'lat', null],
    ['-90', 'lat', -90],
    [' 31.2304 ', 'lat', 31.2304],
    ['-180', 'lng', -180],
    ['180.0001', 'lng', null],
    ['', 'lat', null],
    ['12abc', 'lat', null],
    ['1e1', 'lat', null],
  ] as const)('%j as %s → %s', (text, axis, v) => expect(parseCoordinate(text, axis)).toBe(v));

  it('three targets at 31.2304, 121.4737 with 1 km: three distinct points within 1,000 m; off: one point thrice', () => {
    const c = { lat: 31.2304, lng: 121.4737 };
    const rng = lcgRandom(3);
    const pts = targetPoints(c, 3, 1000, rng);
    expect(new Set(pts.map(formatPoint)).size).toBe(3);
    for (const p of pts) expect(distanceMeters(c, p)).toBeLessThanOrEqual(1000.5);
    expect(targetPoints(c, 3, 0)).toEqual([c, c, c]);
    expect(targetPoints(c, 1, 1000)).toEqual([c]);
  });

  it('spreads evenly over the disc (about a quarter of points within half the radius) and leaves bad input alone', () => {
    const c = { lat: 60, lng: 10 };
    const rng = lcgRandom(11);
    const d = Array.from({ length: 4000 }, () => distanceMeters(c, spreadPoint(c, 3000, rng)));
    expect(Math.max(...d)).toBeLessThanOrEqual(3001);
    const inner = d.filter((x) => x <= 1500).length / d.length;
    expect(inner).toBeGreaterThan(0.2);
    expect(inner).toBeLessThan(0.3);
    expect(spreadPoint({ lat: 95, lng: 0 }, 1000)).toEqual({ lat: 95, lng: 0 });
    expect(spreadPoint(c, 0)).toBe(c);
    const pole = spreadPoint({ lat: 90, lng: 5 }, 1000, lcgRandom(2));
    expect(pole.lng).toBe(5);
    expect(pole.lat).toBeLessThanOrEqual(90);
  });

  it('random points stay in the rectangle; keys are masked', () => {
    const rect = { lngMin: 116.0, latMin: 39.6, lngMax: 116.8, latMax: 40.2 };
    const rng = lcgRandom(5);
    for (let i = 0; i < 200; i++) {
      const p = randomPointInRect(rect, rng);
      expect(p.lat >= 39.6 && p.lat <= 40.2 && p.lng >= 116.0 && p.lng <= 116.8).toBe(true);
    }
    expect([maskKey('abcd'), maskKey('abcdef123'), maskKey('')]).toEqual(['****', '****f123', '****']);
  });
});

describe('IP lookup', () => {
  const ok = (extra: Record<string, unknown>) => JSON.stringify({ status: '1', info: 'OK', infocode: '10000', ...extra });
  it.each([
    [500, 'x'.repeat(100), { ok: false, message: `IP 定位请求失败：HTTP 500 ${'x'.repeat(80)}` }],
    [200, JSON.stringify({ status: '0', info: 'INVALID_USER_KEY', infocode: '10001' }), { ok: false, message: 'IP 定位失败：Key 无效，或未正确绑定「Web 服务」平台（INVALID_USER_KEY）' }],
    [200, JSON.stringify({ status: '0', info: 'ODD', infocode: '1' }), { ok: false, message: 'IP 定位失败：ODD' }],
    [200, JSON.stringify({ status: '0', infocode: '10044' }), { ok: false, message: 'IP 定位失败：10044' }],
    [200, JSON.stringify({ status: '0' }), { ok: false, message: 'IP 定位失败：未知原因' }],
    [200, ok({ province: [], city: [], adcode: [] }), { ok: false, message: '没有解析出归属地（海外 IP 或非法 IP——高德 IP 定位仅支持国内 IPv4）' }],
    [200, ok({ province: '局域网', city: [] }), { ok: false, message: '该 IP 是局域网地址，无法定位（云机请先在「vpc代理」里设置代理）' }],
    [200, ok({ province: ['北京市'], city: ['北京市'], adcode: '110000', rectangle: '116.0,39.6;116.8,40.2' }), { ok: true, province: '', city: '北京市', rectangle: { lngMin: 116, latMin: 39.6, lngMax: 116.8, latMax: 40.2 } }],
    [200, ok({ province: ' 上海市 ', city: '上海市', adcode: '310000', rectangle: 'bad' }), { ok: true, province: '上海市', city: '上海市', adcode: '310000' }],
  ])('HTTP %i %#', (status, body, want) => {
    const r = readIpLookupReply(status, body);
    expect(r).toMatchObject(want);
    if (want.ok && !('rectangle' in want)) expect(r.rectangle).toBeUndefined();
  });

  it.each([
    ['116.8,40.2;116.0,39.6', { lngMin: 116, latMin: 39.6, lngMax: 116.8, latMax: 40.2 }],
    [['1,2;3,4', '5,6;7,8'], { lngMin: 1, latMin: 2, lngMax: 3, latMax: 4 }],
    ['1,2', undefined],
    ['1,2;200,4', undefined],
    ['1,;3,4', undefined],
    [[], undefined],
  ])('rectangle %j', (v, want) => expect(parseRectangle(v)).toEqual(want));

  it('asks without caching and needs a web-service key', async () => {
    const seen: string[] = [];
    const r = await lookupIp('http://127.0.0.9:8080/', '1.2.3.4', ' k1 ', async (url, init) => {
      seen.push(`${url} ${init.cache}`);
      return { status: 200, text: async () => ok({ province: '北京市', city: '北京市', adcode: '110000', rectangle: '116.0,39.6;116.8,40.2' }) };
    });
    expect(seen).toEqual(['http://127.0.0.9:8080/v3/ip?key=k1&ip=1.2.3.4 no-store']);
    expect(r.ok).toBe(true);
    expect((await lookupIp('http://x', '1.2.3.4', '', async () => ({ status: 200, text: async () => '' }))).message).toMatch(/^IP 定位需要/);
    const thrown = await lookupIp('http://x', '1.2.3.4', 'k', async () => {
      throw new Error('down');
    });
    expect(thrown.message).toBe('IP 定位请求失败：down');
  });
});
