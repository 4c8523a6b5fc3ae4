// The instance API's settings routes by family (SMS, contacts, calls, language, audio, proxy, keybox) with their
// state read back through the control side, route faults that change nothing, and the box's modifyInfo.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { Sim } from '../lib/sim.mjs';
import { freePort, jsonCaller, until } from './helpers.mjs';

const sim = await Sim.start({ controlPort: 0 });
const box = await sim.createBox({ apiPort: await freePort(), agent: false });
after(() => sim.stop());

const [v3, v2] = await box.android.control({
  op: 'add',
  instances: [
    { name: 's_v3', indexNum: 1, api: true },
    { name: 's_v2', indexNum: 2, api: true, androidType: 'V2' },
    { name: 's_off', indexNum: 3, status: 'exited' },
  ],
});
const apiOf = (rec) => jsonCaller(`http://${box.ip}:${rec.portBindings['9082/tcp'][0].HostPort}`);
const api3 = apiOf(v3);
const api2 = apiOf(v2);
const state = (name) => box.android.control({ op: 'apiSettings', name });
const enc = encodeURIComponent;
const contacts = [{ user: '张伟', tel: '13800138000' }];
const sms = { cmd: 4, address: '13912345678', body: '验证码123456', mbody: '验证码123456', scaddress: '+8613800138000' };

test('each family answers its own routes and 404 for the other family', async () => {
  const table = [
    // [caller, method, path, body, expected status, expected code]
    [api3, 'POST', '/sms?cmd=4', sms, 200, 200],
    [api2, 'POST', '/sms?cmd=4', sms, 200, 200],
    [api3, 'GET', `/addcontact?data=${enc(JSON.stringify(contacts))}`, undefined, 200, 200],
    [api2, 'GET', `/addcontact?data=${enc(JSON.stringify(contacts))}`, undefined, 404, 404],
    [api3, 'GET', '/callog?number=%2B12025550123', undefined, 200, 200],
    [api2, 'GET', '/callog?number=1', undefined, 404, 404],
    [api2, 'GET', `/modifydev?cmd=23&data=${enc(JSON.stringify(contacts))}`, undefined, 200, 200],
    [api3, 'GET', `/modifydev?cmd=23&data=${enc(JSON.stringify(contacts))}`, undefined, 404, 404],
    [api3, 'GET', '/modifydev?cmd=13&language=ja&country=JP', undefined, 200, 200],
    [api2, 'GET', '/modifydev?cmd=14&type=media&source=%2Fsdcard%2Fupload%2Fsong.MP3&state=play', undefined, 200, 200],
    [api3, 'GET', '/addcontact?data=nope', undefined, 200, 400],
  ];
  for (const [call, method, path, body, status, code] of table) {
    const r = await call(method, path, body);
    assert.deepEqual([r.status, r.code], [status, code], `${method} ${path}`);
  }
  const s3 = state('s_v3');
  assert.deepEqual(s3.sms, [sms]);
  assert.deepEqual(s3.contacts, contacts);
  assert.deepEqual(s3.calls, [{ number: '+12025550123' }]);
  assert.deepEqual(s3.language, { language: 'ja', country: 'JP' });
  const logged = (await box.android.control({ op: 'apiLogs', name: 's_v3' })).find((e) => e.path === '/sms');
  assert.deepEqual([logged.query, logged.contentType, logged.json], ['?cmd=4', 'application/json', sms]);
  const s2 = state('s_v2');
  assert.deepEqual(s2.contacts, contacts);
  assert.deepEqual(s2.audio, [{ type: 'media', source: '/sdcard/upload/song.MP3', state: 'play' }]);
});

test('proxy status, set and stop; keybox import answers plain text', async () => {
  assert.deepEqual((await api3('GET', '/proxy')).data, { status: 0, statusText: '', addr: '' });
  const set = await api3('GET', '/proxy?cmd=2&ip=10.1.2.3&port=1080&usr=u1&pwd=p%26w&type=2');
  assert.equal(set.code, 200);
  assert.deepEqual(state('s_v3').proxy, { running: true, ip: '10.1.2.3', port: '1080', usr: 'u1', pwd: 'p&w', type: '2' });
  assert.equal((await api3('GET', '/proxy')).data.addr, '10.1.2.3:1080');
  await api3('GET', '/proxy?cmd=3');
  assert.equal((await api3('GET', '/proxy')).data.status, 0);

  const form = new FormData();
  const file = new Blob(['<AndroidAttestation/>'], { type: 'text/xml' });
  form.append('fileToUpload', file, 'kb.XML');
  form.append('file', file, 'kb.XML');
  const r = await api2('POST', '/uploadkeybox', form);
  assert.deepEqual([r.status, r.text], [200, '导入完成']);
  const [kb] = state('s_v2').keyboxes;
  assert.deepEqual(kb.parts.map((p) => [p.name, p.filename]), [['fileToUpload', 'kb.XML'], ['file', 'kb.XML']]);
  assert.equal(kb.text, '<AndroidAttestation/>');
});

test('faults: codes 201/202 and plain text replies change nothing', async () => {
  const before = state('s_v3').sms.length;
  for (const body of [{ code: 201, msg: '处理异常' }, { code: 202, msg: '拒绝' }, '服务忙']) {
    box.android.control({ op: 'apiRoute', name: 's_v3', path: '/sms', body });
    const r = await api3('POST', '/sms?cmd=4', sms);
    if (typeof body === 'string') assert.equal(r.text, body);
    else assert.equal(r.code, body.code);
  }
  box.android.control({ op: 'apiRoute', name: 's_v3', path: '/sms' });
  assert.equal(state('s_v3').sms.length, before);
});

test('modifyInfo stores fields, a restart cycles the status, V2 and unknown names are refused', async () => {
  const boxApi = jsonCaller(`http://${box.ip}:${box.apiPort}`);
  box.android.control({ op: 'knobs', restartMs: 200 });
  const table = [
    [{ name: 's_v3', mgenable: '1', restart: true }, 200],
    [{ name: 's_off', doboxDpi: '480', restart: false }, 200],
    [{ name: 's_v2', mgenable: '1' }, 400],
    [{ name: 'ghost', mgenable: '1' }, 404],
  ];
  for (const [body, code] of table) assert.equal((await boxApi('POST', '/android/modifyInfo', body)).code, code, body.name);
  const rec = (name) => box.android.records.find((r) => r.name === name);
  assert.deepEqual([rec('s_v3').mgenable, rec('s_v3').status, rec('s_v3').doboxDpi], ['1', 'restarting', '320']);
  assert.deepEqual([rec('s_off').doboxDpi, rec('s_off').status], ['480', 'exited']);
  assert.equal(rec('s_v2').mgenable, '0');
  await until(() => rec('s_v3').status === 'running');
  const logged = box.requests.filter((r) => r.path === '/android/modifyInfo').map((r) => r.body.name);
  assert.deepEqual(logged, ['s_v3', 's_off', 's_v2', 'ghost']);
});
