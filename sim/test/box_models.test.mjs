// The box's phone models: switchModel on V3 records, imported packs joining the local model list, and the
// suffixed names of boxes that keep an earlier pack of the same name.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { Sim } from '../lib/sim.mjs';
import { freePort, jsonCaller } from './helpers.mjs';

const sim = await Sim.start({ controlPort: 0 });
const box = await sim.createBox({ apiPort: await freePort(), agent: false });
after(() => sim.stop());

await box.android.control({
  op: 'add',
  instances: [
    { name: 'm_v3', indexNum: 1, status: 'exited' },
    { name: 'm_v2', indexNum: 2, androidType: 'V2', status: 'exited' },
  ],
});
// Stopped records: switchModel does not need a running container.
const boxApi = jsonCaller(`http://${box.ip}:${box.apiPort}`);
const rec = (name) => box.android.records.find((r) => r.name === name);
const localNames = async () => (await boxApi('GET', '/phoneModel')).data.list.map((m) => m.name);

// Plain node:http with the connection closed after the answer, so nothing keeps the process alive.
function importPack(fileName) {
  const boundary = 'm0dels';
  const body = Buffer.concat([
    Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${fileName}"\r\nContent-Type: application/zip\r\n\r\n`),
    Buffer.from('PK\x03\x04 pack'),
    Buffer.from(`\r\n--${boundary}--\r\n`),
  ]);
  const headers = { 'Content-Type': `multipart/form-data; boundary=${boundary}`, 'Content-Length': body.length, Connection: 'close' };
  return new Promise((resolve, reject) => {
    const req = http.request({ host: box.ip, port: box.apiPort, method: 'POST', path: '/phoneModel/import', headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('switchModel stores an online or local model on a V3 record and refuses the rest', async () => {
  const table = [
    [{ name: 'm_v3', modelId: 101, countryCode: 'US' }, 200],
    [{ name: 'm_v3', localModel: 'nowhere' }, 400],
    [{ name: 'm_v3' }, 400],
    [{ name: 'm_v2', modelId: 101 }, 400],
    [{ name: 'ghost', modelId: 101 }, 404],
  ];
  for (const [body, code] of table) assert.equal((await boxApi('POST', '/android/switchModel', body)).code, code, JSON.stringify(body));
  assert.deepEqual([rec('m_v3').modelId, rec('m_v3').countryCode], ['101', 'US']);
  assert.equal((await boxApi('POST', '/android/switchModel', { name: 'm_v3', localModel: 'local-pixel' })).code, 200);
  assert.equal(rec('m_v3').localModel, 'local-pixel');
});

test('an imported pack is listed under its file name, or "<name>_<n>" with the suffix knob', async () => {
  assert.deepEqual((await importPack('Pixel7.ZIP')).data, { name: 'Pixel7' });
  assert.ok((await localNames()).includes('Pixel7'));
  box.android.control({ op: 'knobs', importSuffix: true });
  assert.deepEqual((await importPack('Pixel7.zip')).data, {});
  assert.deepEqual((await importPack('Pixel7.zip')).data, {});
  box.android.control({ op: 'knobs', importSuffix: false });
  assert.deepEqual((await localNames()).filter((n) => n.startsWith('Pixel7')), ['Pixel7', 'Pixel7_1', 'Pixel7_2']);
  assert.equal((await boxApi('POST', '/android/switchModel', { name: 'm_v3', localModel: 'Pixel7_2' })).code, 200);
});
