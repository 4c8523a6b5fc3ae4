// Every instance API operation of both families, sent from the real console's page through its adapters to the
// instance APIs of a simulated box (one V3 and one V2 record), with replies scripted per route: the request line
// and body each instance logged, the reply checks' texts, and refusals that send nothing. Run under
//   dbus-run-session -- xvfb-run -a node instance_api_e2e.mjs --console <binary> --sim <sim.mjs> --out <folder>
// Everything talks to loopback only.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { lifecyclePage } from './lifecycle_page.mjs';
import { freePort } from './loopback.mjs';
import { cliArgs, endRun, privateHomeEnv, reportBreak, startSim, Tally } from './run_support.mjs';
import { Driver } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const DRIVER = args.driver || 'WebKitWebDriver';
const OUT = args.out ? path.resolve(args.out) : null;

const tally = new Tally();
const check = tally.check;

const enc = encodeURIComponent;
const DEV_DATA = '{"env":[],"sensors":[],"cpuinfo":"","systemapps":[]}';
const apps = (n, prefix, extra = {}) => Array.from({ length: n }, (_, i) => ({ pkg: `${prefix}.a${i}`, label: `${prefix}${i}`, versionCode: i + 1, versionName: '1.0', ...extra }));
const FAKE120 = apps(120, 'com.fake');
const SYS30 = apps(30, 'com.sys');
const CONTACTS = [{ user: '张 三', tel: '+86 138-0013-8000' }];
const SIM_APPS = [{ label: '微 信', pkg: 'com.tencent.mm', versionCode: 8, versionName: '8.0.1' }];
const IDENTITY = { brand: 'Sim', model: 'S 1' };

// What a logged request shows of itself: line, query as sent and the body the way it was sent (form fields in
// their order; a JSON body's keys carry no order: the console's relay sends the JSON value, not the text).
const sent = (e) => {
  const r = { method: e.method, path: e.path, query: e.query };
  if (e.json !== undefined) r.json = e.json;
  if (e.form !== undefined) r.form = Object.entries(e.form);
  if (e.parts !== undefined) r.parts = e.parts.map((p) => [p.name, p.filename]);
  return r;
};
const GET = (p, query = '') => ({ method: 'GET', path: p, query });
const form = (p, fields) => ({ method: 'POST', path: p, query: '', form: Object.entries(fields) });
// Objects compared whatever the order of their keys (page values come back through WebDriver in its own order).
const canon = (v) =>
  JSON.stringify(v, (_k, x) => (x && typeof x === 'object' && !Array.isArray(x) ? Object.fromEntries(Object.entries(x).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) : x));
const REFUSED = [];

// One row per operation and family: arguments (a {file} argument becomes a File in the page), a route fault
// scripting the reply, the requests the instance must log in order, and the result or error text.
const CASES = [
  // SMS, contacts and calls
  ...['V3', 'V2'].map((f) => ({
    name: `${f} injectSms`,
    family: f,
    op: 'injectSms',
    args: [{ address: '10690000', body: '验证码 123 & ok', scaddress: '+8613800100500' }],
    want: [{ method: 'POST', path: '/sms', query: '?cmd=4', json: { cmd: 4, address: '10690000', body: '验证码 123 & ok', scaddress: '+8613800100500', mbody: '验证码 123 & ok' } }],
    result: '短信注入成功',
  })),
  { name: 'V3 injectSms, code 7 without texts', family: 'V3', op: 'injectSms', args: [{ address: '1', body: 'b', scaddress: '' }], route: { path: '/sms', body: { code: 7 } }, error: '注入失败（code 7）' },
  { name: 'V2 injectSms, HTTP 502', family: 'V2', op: 'injectSms', args: [{ address: '1', body: 'b', scaddress: '' }], route: { path: '/sms', status: 502, body: 'x'.repeat(150) }, error: `HTTP 502: ${'x'.repeat(120)}` },
  { name: 'V3 addContacts', family: 'V3', op: 'addContacts', args: [CONTACTS], want: [GET('/addcontact', `?data=${enc(JSON.stringify(CONTACTS))}`)], result: '联系人添加成功' },
  { name: 'V2 addContacts', family: 'V2', op: 'addContacts', args: [CONTACTS], want: [GET('/modifydev', `?cmd=23&data=${enc(JSON.stringify(CONTACTS))}`)], result: '联系人添加成功' },
  { name: 'V3 addContacts, code 0 with a message', family: 'V3', op: 'addContacts', args: [CONTACTS], route: { path: '/addcontact', body: { code: 0, msg: '已添加 1 个' } }, result: '已添加 1 个' },
  { name: 'V3 simulateCallLog', family: 'V3', op: 'simulateCallLog', args: ['+86 10086'], want: [GET('/callog', `?number=${enc('+86 10086')}`)], result: '通话记录已写入' },
  { name: 'V3 simulateCallLog, a plain-text reply', family: 'V3', op: 'simulateCallLog', args: ['1'], route: { path: '/callog', body: ' written ' }, result: 'written' },
  { name: 'V2 simulateCallLog', family: 'V2', op: 'simulateCallLog', args: ['1'], want: REFUSED, error: 'V2 云机不支持模拟来电（QLMOS 无对应接口）' },
  // Simulated and fake apps
  { name: 'V3 simulateAppInfo', family: 'V3', op: 'simulateAppInfo', args: [SIM_APPS], want: REFUSED, error: 'V3 云机暂不支持模拟应用（QLM_ANDROID_API 的 cmd=24 契约不同，待接入）' },
  {
    name: 'V2 simulateAppInfo',
    family: 'V2',
    op: 'simulateAppInfo',
    args: [SIM_APPS],
    want: [GET('/modifydev', `?cmd=24&data=${enc(JSON.stringify(SIM_APPS.map((a) => ({ flags: 0, label: a.label, pkg: a.pkg, versionCode: a.versionCode, versionName: a.versionName }))))}`)],
    result: 'success',
  },
  { name: 'V2 getFakeApps', family: 'V2', op: 'getFakeApps', args: [], want: REFUSED, error: 'V2 云机不支持查询模拟应用（QLMOS cmd=24 无查询能力）' },
  { name: 'V2 setFakeApps', family: 'V2', op: 'setFakeApps', args: [{ fakeapps: FAKE120 }], want: REFUSED, error: 'V2 云机不支持模拟应用信息（需 V3 云机 / Android 14 镜像）' },
  { name: 'V3 setFakeApps, nothing chosen', family: 'V3', op: 'setFakeApps', args: [{ fakeapps: [], systemapps: [] }], want: REFUSED, error: '未选择任何模拟应用' },
  {
    name: 'V3 setFakeApps, 120 fake and 30 system apps with clear',
    family: 'V3',
    op: 'setFakeApps',
    args: [{ fakeapps: FAKE120, systemapps: SYS30, clear: true }],
    want: [
      form('/modifydev', { cmd: '24', fakeapps: JSON.stringify(FAKE120.slice(0, 50)), clear: '1' }),
      form('/modifydev', { cmd: '24', fakeapps: JSON.stringify(FAKE120.slice(50, 100)) }),
      form('/modifydev', { cmd: '24', fakeapps: JSON.stringify(FAKE120.slice(100)), systemapps: JSON.stringify(SYS30) }),
    ],
    result: '已提交 150 个模拟应用（3 批，30 秒后生效）',
  },
  { name: 'V3 setFakeApps, a clear only', family: 'V3', op: 'setFakeApps', args: [{ clear: true }], want: [form('/modifydev', { cmd: '24', clear: '1' })], result: '已提交清空指令（30 秒后生效）' },
  {
    name: 'V3 setFakeApps, hiding rules',
    family: 'V3',
    op: 'setFakeApps',
    args: [{ fakeapps: [{ action: 'delete', pkg: 'com.fake.a1' }] }],
    want: [form('/modifydev', { cmd: '24', fakeapps: '[{"action":"delete","pkg":"com.fake.a1"}]' })],
    result: '已提交 1 条隐藏规则（30 秒后生效，设备对删除一律返回成功）',
  },
  {
    name: 'V3 getFakeApps',
    family: 'V3',
    op: 'getFakeApps',
    args: [],
    route: { path: '/modifydev', body: { code: 200, msg: '[{"pkg":"com.x","label":"X","VersionCode":"7","uid":10001},{"label":"no package"},3]' } },
    want: [GET('/modifydev', '?cmd=24')],
    result: { apps: [{ action: 'append', appLabel: 'X', packageName: 'com.x', versionCode: 7, versionName: '', uid: 10001 }] },
  },
  { name: 'V3 getFakeApps, msg not JSON', family: 'V3', op: 'getFakeApps', args: [], route: { path: '/modifydev', body: { code: 200, msg: 'busy' } }, result: { apps: [], error: '设备未返回应用列表：busy' } },
  { name: 'V3 getFakeApps, msg not a list', family: 'V3', op: 'getFakeApps', args: [], route: { path: '/modifydev', body: { code: 0, msg: '{"a":1}' } }, result: { apps: [], error: '设备返回的应用列表格式异常：{"a":1}' } },
  { name: 'V3 getFakeApps, not JSON', family: 'V3', op: 'getFakeApps', args: [], route: { path: '/modifydev', html: true }, result: { apps: [], error: '返回不是 JSON：<html><body>error</body></html>' } },
  { name: 'V3 getFakeApps, code 5', family: 'V3', op: 'getFakeApps', args: [], route: { path: '/modifydev', body: { code: 5 } }, result: { apps: [], error: '查询失败（code 5）' } },
  // SOCKS5 proxy
  ...['V3', 'V2'].map((f) => ({
    name: `${f} setS5Proxy`,
    family: f,
    op: 'setS5Proxy',
    args: [{ ip: '10.9.8.7', port: 1080, usr: 'u&1', pwd: 'p w=' }],
    want: [GET('/proxy', `?cmd=2&ip=10.9.8.7&port=1080&usr=${enc('u&1')}&pwd=${enc('p w=')}&type=2`)],
    result: { status: 1 },
  })),
  { name: 'V2 getProxyStatus', family: 'V2', op: 'getProxyStatus', args: [], want: [GET('/proxy')], result: { status: 1, statusText: '运行中', addr: '10.9.8.7:1080' } },
  { name: 'V3 stopS5Proxy', family: 'V3', op: 'stopS5Proxy', args: [], want: [GET('/proxy', '?cmd=3')], result: { status: 0 } },
  { name: 'V3 getProxyStatus, HTTP 500 with a JSON error', family: 'V3', op: 'getProxyStatus', args: [], route: { path: '/proxy', status: 500, body: { code: 500, msg: '代理进程未运行' } }, want: [GET('/proxy')], error: '代理进程未运行' },
  { name: 'V2 stopS5Proxy, code 400 without texts', family: 'V2', op: 'stopS5Proxy', args: [], route: { path: '/proxy', body: { code: 400 } }, want: [GET('/proxy', '?cmd=3')], error: '代理接口请求失败' },
  // Keybox certificates
  ...['V3', 'V2'].map((f) => ({
    name: `${f} uploadGoogleCert`,
    family: f,
    op: 'uploadGoogleCert',
    args: [{ file: { name: 'kb.PEM', text: '<keybox/>' } }],
    want: [{ method: 'POST', path: '/uploadkeybox', query: '', parts: [['fileToUpload', 'kb.PEM'], ['file', 'kb.PEM']] }],
    result: '导入完成',
  })),
  { name: 'V3 uploadGoogleCert, a .txt file', family: 'V3', op: 'uploadGoogleCert', args: [{ file: { name: 'kb.txt', text: 'x' } }], want: REFUSED, error: '仅支持 .cert / .xml / .pem 格式' },
  { name: 'V2 uploadGoogleCert, other text', family: 'V2', op: 'uploadGoogleCert', args: [{ file: { name: 'a.xml', text: 'x' } }], route: { path: '/uploadkeybox', body: '证书格式错误' }, error: '导入失败：证书格式错误' },
  { name: 'V3 uploadGoogleCert, an empty reply', family: 'V3', op: 'uploadGoogleCert', args: [{ file: { name: 'a.cert', text: 'x' } }], route: { path: '/uploadkeybox', body: '' }, error: '导入失败：设备无返回' },
  { name: 'V3 uploadGoogleCert, code 0', family: 'V3', op: 'uploadGoogleCert', args: [{ file: { name: 'a.xml', text: 'x' } }], route: { path: '/uploadkeybox', body: { code: 0 } }, result: '上传完成' },
  { name: 'V2 uploadGoogleCert, code 3', family: 'V2', op: 'uploadGoogleCert', args: [{ file: { name: 'a.xml', text: 'x' } }], route: { path: '/uploadkeybox', body: { code: 3, message: '密钥无效' } }, error: '密钥无效' },
  // Screenshots
  ...['V3', 'V2'].map((f) => ({ name: `${f} fetchDeviceScreenshot`, family: f, op: 'fetchDeviceScreenshot', args: [], want: [GET('/task=snap&level=2')], result: 'image' })),
  { name: 'V3 fetchDeviceScreenshot, level 1 and HTTP 503', family: 'V3', op: 'fetchDeviceScreenshot', args: [1], route: { path: '/task=snap', status: 503, body: 'down' }, want: [GET('/task=snap&level=1')], result: { blob: null, error: 'HTTP 503' } },
  // Audio and language
  ...['V3', 'V2'].map((f) => ({
    name: `${f} setAudioResource play`,
    family: f,
    op: 'setAudioResource',
    args: [{ type: 1, source: '/sdcard/upload/a b.mp3', state: 'play' }],
    want: [GET('/modifydev', `?cmd=14&type=1&source=${enc('/sdcard/upload/a b.mp3')}&state=play`)],
    result: '开始播放',
  })),
  { name: 'V2 setAudioResource stop', family: 'V2', op: 'setAudioResource', args: [{ type: 1, source: 'x', state: 'stop' }], want: [GET('/modifydev', '?cmd=14&type=1&source=x&state=stop')], result: '已停止' },
  ...['V3', 'V2'].map((f) => ({ name: `${f} setLanguageCountry`, family: f, op: 'setLanguageCountry', args: ['zh-Hans', 'CN'], want: [GET('/modifydev', '?cmd=13&language=zh-Hans&country=CN')], result: '语言国家已设置' })),
  { name: 'V3 setLanguageCountry, code 9 with a reason', family: 'V3', op: 'setLanguageCountry', args: ['en', 'US'], route: { path: '/modifydev', body: { code: 9, error: '', reason: '不支持的语言' } }, error: '不支持的语言' },
  // Location (V2)
  { name: 'V2 setLocation', family: 'V2', op: 'setLocation', args: [31.2304, 121.4737], want: [GET('/modifydev', '?cmd=12&lat=31.2304&lng=121.4737')], result: 'success' },
  { name: 'V2 setLocation, code 200 without msg', family: 'V2', op: 'setLocation', args: [-33.5, 151], route: { path: '/modifydev', body: { code: 200, msg: '' } }, want: [GET('/modifydev', '?cmd=12&lat=-33.5&lng=151')], result: '定位已设置' },
  { name: 'V2 setLocation, code 202', family: 'V2', op: 'setLocation', args: [1, 2], route: { path: '/modifydev', body: { code: 202 } }, error: '设备拒绝了这次定位写入：定位设置失败（code 202）' },
  { name: 'V2 setLocation, code 201', family: 'V2', op: 'setLocation', args: [1, 2], route: { path: '/modifydev', body: { code: 201, msg: 'code 201 bad lat' } }, error: '设备处理异常：code 201 bad lat' },
  { name: 'V2 locationRequestPreview', family: 'V2', op: 'locationRequestPreview', args: [31.2304, -0.5], local: true, want: REFUSED, result: 'GET /modifydev?cmd=12&lat=31.2304&lng=-0.5' },
  // Identity and device data (V2)
  { name: 'V3 setCustomProfile', family: 'V3', op: 'setCustomProfile', args: [{ format: 'json', custom: '{}' }], want: REFUSED, error: 'V3 云机不支持自定义 JSON 参数（cmd=15 仅 V2 可用）—— V3 请使用机型包' },
  { name: 'V2 setCustomProfile raw', family: 'V2', op: 'setCustomProfile', args: [{ format: 'raw', custom: 'ro.a=1&b' }], want: [GET('/modifydev', `?cmd=9&data=${enc('ro.a=1&b')}`)], result: 'success' },
  { name: 'V2 setCustomProfile raw, an empty reply', family: 'V2', op: 'setCustomProfile', args: [{ format: 'raw', custom: 'x' }], route: { path: '/modifydev', body: '' }, result: '设备信息已还原' },
  {
    name: 'V2 setCustomProfile',
    family: 'V2',
    op: 'setCustomProfile',
    args: [{ format: 'json', custom: ' {"brand":"S"} ', devData: '' }],
    want: [form('/modifydev', { cmd: '15', custom: '{"brand":"S"}', dev_data: DEV_DATA })],
    result: 'success',
  },
  { name: 'V2 setCustomProfile, both blank', family: 'V2', op: 'setCustomProfile', args: [{ format: 'json', custom: ' ', devData: '' }], want: REFUSED, error: '参数内容为空:既没有身份字段也没有设备数据' },
  {
    name: 'V2 setCustomDevice',
    family: 'V2',
    op: 'setCustomDevice',
    args: [IDENTITY],
    want: [form('/modifydev', { cmd: '15', custom: JSON.stringify(IDENTITY), dev_data: DEV_DATA })],
    result: 'success',
  },
  { name: 'V2 setCustomDevice, code 0 without msg', family: 'V2', op: 'setCustomDevice', args: [IDENTITY], route: { path: '/modifydev', body: { code: 0 } }, result: '自定义设备信息已写入' },
  { name: 'V2 setCustomProfile, HTTP 404', family: 'V2', op: 'setCustomProfile', args: [{ format: 'json', custom: '', devData: '{"env":[1]}' }], route: { path: '/modifydev', status: 404, body: 'not here' }, want: [form('/modifydev', { cmd: '15', custom: '{}', dev_data: '{"env":[1]}' })], error: 'HTTP 404: not here' },
  {
    name: 'V2 randomDevice, every option',
    family: 'V2',
    op: 'randomDevice',
    args: [{ modifyMac: true, randomAbroad: true, userIp: '1.2.3.4', language: 'en', modelId: 12, async: false }],
    want: [GET('/modifydev', '?cmd=2&modifymac=true&random_abroad=true&userip=1.2.3.4&language=en&isSpecifiedModel=true&modelId=12')],
    result: { mode: 'sync', message: 'success' },
  },
  { name: 'V2 randomDevice, code 0 fails', family: 'V2', op: 'randomDevice', args: [{}], route: { path: '/modifydev', body: { code: 0 } }, want: [GET('/modifydev', '?cmd=2')], error: '随机设备信息失败（code 0）' },
  { name: 'V2 randomDevice, async without an id', family: 'V2', op: 'randomDevice', args: [{ async: true }], route: { path: '/modifydev', body: { code: 200, msg: ' ' } }, want: [GET('/modifydev', '?cmd=2&isasync=true')], error: '异步随机设备信息未返回任务 ID' },
  { name: 'V2 queryRandomTask, pending', family: 'V2', op: 'queryRandomTask', args: ['t 1'], route: { path: '/modifydev', body: { code: 202, reason: '进行中' } }, want: [GET('/modifydev', `?cmd=2&query=${enc('t 1')}`)], result: { done: false, ok: false, message: '进行中' } },
  { name: 'V2 queryRandomTask, failed', family: 'V2', op: 'queryRandomTask', args: ['t1'], route: { path: '/modifydev', body: { code: 500 } }, result: { done: true, ok: false, message: '任务失败（code 500）' } },
  { name: 'V2 queryRandomTask, not JSON', family: 'V2', op: 'queryRandomTask', args: ['t1'], route: { path: '/modifydev', body: 'oops' }, error: '任务查询返回异常：oops' },
  // Files into the instance
  ...['V3', 'V2'].map((f) => ({
    name: `${f} uploadToInstance`,
    family: f,
    op: 'uploadToInstance',
    args: [{ file: { name: '图 1.png', text: 'PNG-bytes' } }],
    want: [{ method: 'POST', path: '/upload', query: '', parts: [['file', '图 1.png']] }],
    result: 'success',
  })),
  { name: 'V3 uploadToInstance, HTTP 507', family: 'V3', op: 'uploadToInstance', args: [{ file: { name: 'a.bin', text: 'x' } }], route: { path: '/upload', status: 507, body: '' }, error: 'HTTP 507' },
  { name: 'V2 uploadToInstance, code 500', family: 'V2', op: 'uploadToInstance', args: [{ file: { name: 'a.bin', text: 'x' } }], route: { path: '/upload', body: { code: 500, reason: '空间不足' } }, error: '空间不足' },
  { name: 'V3 uploadToInstance, a failure text', family: 'V3', op: 'uploadToInstance', args: [{ file: { name: 'a.bin', text: 'x' } }], route: { path: '/upload', body: '上传失败：只读' }, error: '上传失败：只读' },
  { name: 'V3 uploadToInstance, no box address', family: 'V3', op: 'uploadToInstance', args: [{ file: { name: 'a.bin', text: 'x' } }], noHost: true, want: REFUSED, error: '未解析到该云机所属的盒子，无法直传' },
];

// The page side: the adapter of the family, the operation called as dialogs call it, the outcome made plain.
const CALL = `
const [family, op, hostIp, apiPort, rawArgs, local] = arguments;
const A = await window.__vornaleInstanceApi();
const api = family === 'V3' ? A.getInstanceApi('V3') : A.getInstanceApi('V2');
const args = rawArgs.map((a) => (a && a.file ? new File([a.file.text], a.file.name) : a));
try {
  const r = local ? await api[op](...args) : await api[op](hostIp, apiPort, ...args);
  if (r && r.blob !== undefined) return { result: r.blob ? (r.blob.size > 0 ? 'image' : 'empty') : { blob: null, error: r.error } };
  return { result: r === undefined ? null : r };
} catch (e) {
  return { error: String(e && e.message !== undefined ? e.message : e) };
}`;

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-instance-api-e2e-'));
  const sim = await startSim(path.resolve(args.sim));
  const member = await sim.call('POST', '/member', {});
  // A box away from 127.0.0.x (simulators of parallel runs share that range) whose two records' instance APIs
  // could take their slots' ports on its address.
  const apiPort = await freePort();
  let box = null;
  for (let i = 0; i < 20 && !box; i += 1) {
    const r = () => Math.floor(Math.random() * 200);
    const b = await sim.call('POST', '/boxes', { ip: `127.${30 + r()}.${r()}.${2 + r()}`, apiPort, agent: false }).catch(() => null);
    if (!b) continue;
    const added = await sim
      .call('POST', `/boxes/${b.ip}/android`, { op: 'add', instances: [{ name: 'v3', indexNum: 1, api: true, androidType: 'V3' }, { name: 'v2', indexNum: 2, api: true, androidType: 'V2' }] })
      .catch(() => null);
    if (added) box = b;
    else await sim.call('POST', `/boxes/${b.ip}/android`, { op: 'down' }).catch(() => undefined);
  }
  if (!box) throw new Error('no box address with free slot ports');
  const android = (body) => sim.call('POST', `/boxes/${box.ip}/android`, body);
  const list = (await (await fetch(`http://${box.ip}:${apiPort}/android?running=false`)).json()).data.list;
  const portOf = (name) => Number(list.find((x) => x.name === name).portBindings['9082/tcp'][0].HostPort);
  const target = { V3: { name: 'v3', port: portOf('v3') }, V2: { name: 'v2', port: portOf('v2') } };
  const apiLog = async (name) => (await android({ op: 'apiLogs', name })).filter((e) => e.kind === 'api');

  const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const p = lifecyclePage(d, () => box);

  try {
    await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
    await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } });
    await p.signIn('13800138000');

    for (const c of CASES) {
      const t = target[c.family];
      if (c.route) await android({ op: 'apiRoute', name: t.name, ...c.route });
      const before = {
        V3: (await apiLog('v3')).length,
        V2: (await apiLog('v2')).length,
      };
      const r = await d.run(CALL, c.family, c.op, c.noHost ? '' : box.ip, t.port, c.args, !!c.local);
      if (r.err !== undefined) throw new Error(`${c.name}: ${r.err}`);
      const outcome = r.ok;
      if (c.route) await android({ op: 'apiRoute', name: t.name, path: c.route.path });
      const own = (await apiLog(t.name)).slice(before[c.family]).map(sent);
      const other = c.family === 'V3' ? 'V2' : 'V3';
      const stray = (await apiLog(target[other].name)).length - before[other];
      if (c.want) check(`${c.name}: ${c.want.length ? 'the request as the adapter prescribes' : 'nothing sent'}`, stray === 0 && canon(own) === canon(c.want), { sent: own, want: c.want, stray });
      else check(`${c.name}: one request`, stray === 0 && own.length === 1, own);
      if (c.error !== undefined) check(`${c.name}: fails "${c.error}"`, outcome.error === c.error, outcome);
      else check(`${c.name}: answers ${JSON.stringify(c.result)}`, outcome.error === undefined && canon(outcome.result) === canon(c.result), outcome);
    }

    // What the instances were told, read back from the simulator: the writes reached the right family's state.
    const v3 = await android({ op: 'apiSettings', name: 'v3' });
    const v2 = await android({ op: 'apiSettings', name: 'v2' });
    check('the V3 instance keeps the SMS, contact and call', v3.sms.length === 1 && v3.contacts.length === 1 && v3.calls.length === 1, v3);
    check('the V2 instance keeps the SMS and contact, no call', v2.sms.length === 1 && v2.contacts.length === 1 && v2.calls.length === 0, v2);
    check('each keeps its one accepted keybox under both part names', [v3, v2].every((s) => s.keyboxes.length === 1 && s.keyboxes[0].parts.map((x) => x.name).join() === 'fileToUpload,file'), [v3.keyboxes, v2.keyboxes]);
  } catch (e) {
    await reportBreak(check, d, OUT, 'instance_api_e2e', e);
  } finally {
    await endRun({ d, driverProcess, sim, home });
  }
  tally.finish();
}

main();
