// The fake map service: its script defines the map global on a plain grid (or fails as told), and its IP lookup
// answers from the test table, with private addresses as 局域网.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { Sim } from '../lib/sim.mjs';

const sim = await Sim.start({ controlPort: 0 });
after(() => sim.stop());
const control = (method, path, body) => sim.route(method, new URL(path, 'http://x'), body ?? {});

test('map script, faults and IP lookup table', async () => {
  const map = await control('POST', '/map', { ipTable: { '1.2.3.4': { province: '北京市', city: '北京市', adcode: '110000', rectangle: '116.0,39.6;116.8,40.2' } } });
  assert.match(map.ip, /^127\./);
  const script = await (await fetch(`${map.base}/maps?v=2.0&key=k`)).text();
  // A tiny page: the script's global comes up with the map parts, and a click maps pixels to coordinates linearly.
  const listeners = {};
  const el = { style: {}, setAttribute() {}, addEventListener: (n, f) => (listeners[n] = f), getBoundingClientRect: () => ({ left: 0, top: 0, width: 200, height: 100 }) };
  const window = {};
  vm.runInNewContext(script, { window, document: { getElementById: () => el }, Math });
  const { AMap } = window;
  assert.deepEqual(Object.keys(AMap).sort(), ['AutoComplete', 'Geocoder', 'LngLat', 'Map', 'Marker', 'PlaceSearch', 'plugin']);
  const m = new AMap.Map('map', { zoom: 12, center: [121, 31] });
  let got = null;
  m.on('click', (e) => (got = [e.lnglat.getLng(), e.lnglat.getLat()]));
  listeners.click({ clientX: 150, clientY: 25 });
  assert.deepEqual(got.map((v) => Number(v.toFixed(4))), [121.5, 31.25]);

  const ip = async (q) => (await fetch(`${map.base}/v3/ip?${q}`)).json();
  assert.equal((await ip('key=w&ip=1.2.3.4')).rectangle, '116.0,39.6;116.8,40.2');
  assert.equal((await ip('key=w&ip=192.168.1.9')).province, '局域网');
  assert.equal((await ip('ip=1.2.3.4')).info, 'INVALID_USER_KEY');

  await control('POST', '/map/knobs', { fault: '404' });
  assert.equal((await fetch(`${map.base}/maps`)).status, 404);
  await control('POST', '/map/knobs', { fault: 'noGlobal' });
  assert.equal(await (await fetch(`${map.base}/maps`)).text(), '/* nothing */');
  await control('POST', '/map/knobs', { fault: 'hang' });
  await assert.rejects(fetch(`${map.base}/maps`, { signal: AbortSignal.timeout(300) }));
  assert.ok((await control('GET', '/map/requests')).some((r) => r.path === '/v3/ip' && r.query.ip === '192.168.1.9'));
});
