// The operations of the two instance API families, same names in both. Operations a family lacks fail at once
// with their own texts and send nothing. The capability lists and screenshots live beside this module.
import { errorMessage } from '../errors';
import { cut, firstText, instanceCommand, instanceRequest, isRecord, parseJson, proxyCommand, replyText } from './instanceRequest';
import { postFileToInstance } from './instanceApi/fileUpload';
import { encodeAppSimList, fakeAppBatches, fakeAppForm, normalizeFakeApp, type FakeApp, type FakeAppWriteSet, type SimApp } from './fakeApps';

type Port = string | number;

export interface SmsMessage {
  address: string;
  body: string;
  scaddress: string;
}
export interface Contact {
  user: string;
  tel: string;
}
export interface ProxySetting {
  ip: string;
  port: string | number;
  usr: string;
  pwd: string;
  type?: string | number;
}
export interface AudioSetting {
  type: string | number;
  source: string;
  state: string;
}
export interface RandomDeviceOptions {
  modifyMac?: boolean;
  randomAbroad?: boolean;
  userIp?: string;
  language?: string;
  modelId?: number | null;
  async?: boolean;
}
export interface ProfileWrite {
  format: string;
  custom: string;
  devData?: string;
}

export const DEFAULT_DEV_DATA = '{"env":[],"sensors":[],"cpuinfo":"","systemapps":[]}';
export const KEYBOX_EXTENSIONS = ['.cert', '.xml', '.pem'];
export const UPLOAD_DIR = '/sdcard/upload/';
export const instanceUploadPath = (name: string) => UPLOAD_DIR + name;

const enc = encodeURIComponent;
const refuse = (text: string) => () => Promise.reject(new Error(text));
const form = (fields: [string, string][]) => {
  const f = new URLSearchParams();
  for (const [k, v] of fields) f.append(k, v);
  return f;
};
const FORM_HEADERS = { 'Content-Type': 'application/x-www-form-urlencoded' };
const blank = (s: string | undefined | null) => !s || !s.trim();

const injectSms = (hostIp: string, apiPort: Port, m: SmsMessage) =>
  instanceCommand(
    hostIp,
    apiPort,
    '/sms?cmd=4',
    { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ cmd: 4, address: m.address, body: m.body, scaddress: m.scaddress, mbody: m.body }) },
    '短信注入成功',
    '注入失败',
  );

const getProxyStatus = (hostIp: string, apiPort: Port) => proxyCommand(hostIp, apiPort, '/proxy');
const setS5Proxy = (hostIp: string, apiPort: Port, p: ProxySetting) =>
  proxyCommand(hostIp, apiPort, `/proxy?cmd=2&ip=${enc(p.ip)}&port=${enc(String(p.port))}&usr=${enc(p.usr)}&pwd=${enc(p.pwd)}&type=${enc(String(p.type ?? 2))}`);
const stopS5Proxy = (hostIp: string, apiPort: Port) => proxyCommand(hostIp, apiPort, '/proxy?cmd=3');

async function uploadGoogleCert(hostIp: string, apiPort: Port, file: Blob & { name: string }): Promise<string> {
  const lower = file.name.toLowerCase();
  if (!KEYBOX_EXTENSIONS.some((x) => lower.endsWith(x))) throw new Error(`仅支持 ${KEYBOX_EXTENSIONS.join(' / ')} 格式`);
  const body = new FormData();
  body.append('fileToUpload', file, file.name);
  body.append('file', file, file.name);
  const text = await replyText(await instanceRequest('/uploadkeybox', apiPort, hostIp, { method: 'POST', body }));
  const parsed = parseJson(text);
  if (parsed.ok && isRecord(parsed.value) && typeof parsed.value.code === 'number') {
    const r = parsed.value;
    if (r.code === 200 || r.code === 0) return firstText(r.msg, r.data) ?? '上传完成';
    throw new Error(firstText(r.error, r.message, r.msg) ?? `上传失败（code ${r.code}）`);
  }
  if (text.includes('导入完成')) return text;
  throw new Error(text ? `导入失败：${cut(text, 200)}` : '导入失败：设备无返回');
}

const setAudioResource = (hostIp: string, apiPort: Port, a: AudioSetting) =>
  instanceCommand(
    hostIp,
    apiPort,
    `/modifydev?cmd=14&type=${enc(String(a.type))}&source=${enc(a.source)}&state=${enc(a.state)}`,
    {},
    a.state === 'play' ? '开始播放' : '已停止',
    '音频设置失败',
  );
const setLanguageCountry = (hostIp: string, apiPort: Port, language: string, country: string) =>
  instanceCommand(hostIp, apiPort, `/modifydev?cmd=13&language=${enc(language)}&country=${enc(country)}`, {}, '语言国家已设置', '语言国家设置失败');

// Every failure of a location write, told the user's way.
export function locationErrorText(e: unknown): string {
  const message = errorMessage(e).trim() || '定位设置失败';
  if (/超时|timeout/i.test(message)) return `写入超时，设备未响应：${message}`;
  if (/Failed to fetch|NetworkError|Load failed/.test(message)) return `请求发不出去（确认云机在线、API 端口可达）：${message}`;
  if (/code\s*202/.test(message)) return `设备拒绝了这次定位写入：${message}`;
  if (/code\s*201/.test(message)) return `设备处理异常：${message}`;
  return message;
}

async function setLocation(hostIp: string, apiPort: Port, lat: number, lng: number): Promise<string> {
  try {
    return await instanceCommand(hostIp, apiPort, `/modifydev?cmd=12&lat=${lat}&lng=${lng}`, {}, '定位已设置', '定位设置失败');
  } catch (e) {
    throw new Error(locationErrorText(e));
  }
}
export const locationRequestPreview = (lat: number, lng: number) => `GET /modifydev?cmd=12&lat=${lat}&lng=${lng}`;

async function getFakeApps(hostIp: string, apiPort: Port): Promise<{ apps: FakeApp[]; error?: string }> {
  const fail = (error: string) => ({ apps: [] as FakeApp[], error });
  try {
    const res = await instanceRequest('/modifydev?cmd=24', apiPort, hostIp, { cache: 'no-store' });
    const text = (await res.text()).trim();
    if (res.status < 200 || res.status > 299) return fail(`HTTP ${res.status}: ${cut(text)}`);
    const parsed = parseJson(text);
    if (!parsed.ok) return fail(`返回不是 JSON：${cut(text)}`);
    const r = isRecord(parsed.value) ? parsed.value : {};
    if (r.code !== 200 && r.code !== 0) return fail(firstText(r.error, r.reason) ?? `查询失败（code ${r.code}）`);
    const listText = typeof r.msg === 'string' ? r.msg.trim() : '';
    if (!listText || listText === '[]' || listText === 'null') return { apps: [] };
    const list = parseJson(listText);
    if (!list.ok) return fail(`设备未返回应用列表：${cut(listText)}`);
    if (!Array.isArray(list.value)) return fail(`设备返回的应用列表格式异常：${cut(listText)}`);
    return { apps: list.value.map(normalizeFakeApp).filter((a): a is FakeApp => a !== null) };
  } catch (e) {
    return fail(errorMessage(e));
  }
}

async function setFakeApps(hostIp: string, apiPort: Port, set: FakeAppWriteSet): Promise<string> {
  const entries = [...(set.fakeapps ?? []), ...(set.systemapps ?? [])];
  if (!entries.length && !set.clear) throw new Error('未选择任何模拟应用');
  const batches = fakeAppBatches(set);
  let accepted = 0;
  for (const [i, b] of batches.entries()) {
    try {
      await instanceCommand(hostIp, apiPort, '/modifydev', { method: 'POST', headers: FORM_HEADERS, body: fakeAppForm(b) }, '模拟应用已写入', '模拟应用写入失败');
    } catch (e) {
      if (i === 0) throw e;
      throw new Error(`第 ${i + 1}/${batches.length} 批失败（前 ${accepted} 个已提交）：${errorMessage(e)}`);
    }
    accepted += b.fakeapps.length + b.systemapps.length;
  }
  const n = entries.length;
  if (n && entries.every((x) => x.action === 'delete')) return `已提交 ${n} 条隐藏规则（30 秒后生效，设备对删除一律返回成功）`;
  if (!n) return '已提交清空指令（30 秒后生效）';
  if (batches.length > 1) return `已提交 ${n} 个模拟应用（${batches.length} 批，30 秒后生效）`;
  return `已提交 ${n} 个模拟应用（30 秒后生效）`;
}

async function setCustomProfile(hostIp: string, apiPort: Port, p: ProfileWrite): Promise<string> {
  if (p.format === 'raw') return instanceCommand(hostIp, apiPort, `/modifydev?cmd=9&data=${enc(p.custom)}`, {}, '设备信息已还原', '设备信息还原失败');
  if (blank(p.custom) && blank(p.devData)) throw new Error('参数内容为空:既没有身份字段也没有设备数据');
  const body = form([
    ['cmd', '15'],
    ['custom', blank(p.custom) ? '{}' : p.custom.trim()],
    ['dev_data', blank(p.devData) ? DEFAULT_DEV_DATA : (p.devData as string).trim()],
  ]);
  return instanceCommand(hostIp, apiPort, '/modifydev', { method: 'POST', headers: FORM_HEADERS, body, timeoutMs: 90000 }, '真机参数已写入', '真机参数写入失败');
}

// Reads a JSON reply of the random-device commands: HTTP failures and non-JSON text fail with `badText`.
async function jsonReply(hostIp: string, apiPort: Port, path: string, badText: string): Promise<Record<string, unknown>> {
  const text = await replyText(await instanceRequest(path, apiPort, hostIp));
  const parsed = parseJson(text);
  if (!parsed.ok) throw new Error(`${badText}${cut(text)}`);
  return isRecord(parsed.value) ? parsed.value : {};
}

async function randomDevice(hostIp: string, apiPort: Port, o: RandomDeviceOptions) {
  let q = 'cmd=2';
  if (o.modifyMac) q += '&modifymac=true';
  if (o.randomAbroad) q += '&random_abroad=true';
  if (o.userIp) q += `&userip=${enc(o.userIp)}`;
  if (o.language) q += `&language=${enc(o.language)}`;
  if (o.modelId !== undefined && o.modelId !== null) q += `&isSpecifiedModel=true&modelId=${enc(String(o.modelId))}`;
  if (o.async) q += '&isasync=true';
  const r = await jsonReply(hostIp, apiPort, `/modifydev?${q}`, '随机设备信息返回异常：');
  if (r.code !== 200) throw new Error(firstText(r.error, r.reason, r.msg) ?? `随机设备信息失败（code ${r.code}）`);
  const msg = typeof r.msg === 'string' ? r.msg.trim() : '';
  if (o.async) {
    if (!msg) throw new Error('异步随机设备信息未返回任务 ID');
    return { mode: 'async' as const, taskId: msg };
  }
  return { mode: 'sync' as const, message: firstText(r.msg) ?? '随机设备信息完成' };
}

async function queryRandomTask(hostIp: string, apiPort: Port, taskId: string) {
  const r = await jsonReply(hostIp, apiPort, `/modifydev?cmd=2&query=${enc(taskId)}`, '任务查询返回异常：');
  if (r.code === 200) return { done: true, ok: true, message: r.msg as string };
  if (r.code === 202) return { done: false, ok: false, message: (firstText(r.reason, r.msg) ?? '') as string };
  return { done: true, ok: false, message: firstText(r.error, r.reason) ?? `任务失败（code ${r.code}）` };
}

const setCustomDevice = (hostIp: string, apiPort: Port, fields: Record<string, unknown>) =>
  instanceCommand(
    hostIp,
    apiPort,
    '/modifydev',
    { method: 'POST', headers: FORM_HEADERS, body: form([['cmd', '15'], ['custom', JSON.stringify(fields)], ['dev_data', DEFAULT_DEV_DATA]]) },
    '自定义设备信息已写入',
    '自定义设备信息写入失败',
  );

const capped = (s: string) => (s.length > 200 ? `${s.slice(0, 200)}…` : s);

// The upload reply check.
export function uploadReply(status: number, text: string): string {
  if (status < 200 || status > 299) throw new Error(text ? `HTTP ${status}：${capped(text)}` : `HTTP ${status}`);
  const parsed = parseJson(text);
  if (parsed.ok && isRecord(parsed.value) && typeof parsed.value.code === 'number') {
    const r = parsed.value;
    if (r.code === 200 || r.code === 201) return capped(firstText(r.msg, r.message) ?? text);
    throw new Error(capped(firstText(r.reason, r.error, r.msg, r.message) ?? `设备返回错误：${text}`));
  }
  if (text.includes('失败')) throw new Error(capped(text));
  return text;
}

// A file into the instance's /sdcard/upload/ (progress: bytes sent of bytes in all).
export async function uploadToInstance(
  hostIp: string,
  apiPort: Port,
  file: Blob & { name: string },
  onProgress?: (sent: number, total: number) => void,
): Promise<string> {
  if (!hostIp) throw new Error('未解析到该云机所属的盒子，无法直传');
  onProgress?.(0, file.size);
  const res = await postFileToInstance(hostIp, apiPort, file, 120000, (sent) => onProgress?.(sent, file.size));
  const text = uploadReply(res.status, res.text.trim());
  onProgress?.(file.size, file.size);
  return text;
}

const common = {
  injectSms,
  getProxyStatus,
  setS5Proxy,
  stopS5Proxy,
  uploadGoogleCert,
  setAudioResource,
  setLanguageCountry,
  locationRequestPreview,
  uploadToInstance,
};

export const v3Operations = {
  ...common,
  addContacts: (hostIp: string, apiPort: Port, contacts: Contact[]) =>
    instanceCommand(hostIp, apiPort, `/addcontact?data=${enc(JSON.stringify(contacts))}`, {}, '联系人添加成功', '添加失败'),
  simulateCallLog: (hostIp: string, apiPort: Port, number: string) =>
    instanceCommand(hostIp, apiPort, `/callog?number=${enc(number)}`, {}, '通话记录已写入', '写入失败'),
  simulateAppInfo: refuse('V3 云机暂不支持模拟应用（QLM_ANDROID_API 的 cmd=24 契约不同，待接入）') as (hostIp: string, apiPort: Port, apps: SimApp[]) => Promise<string>,
  getFakeApps,
  setFakeApps,
  setLocation,
  setCustomProfile: refuse('V3 云机不支持自定义 JSON 参数（cmd=15 仅 V2 可用）—— V3 请使用机型包') as (hostIp: string, apiPort: Port, p: ProfileWrite) => Promise<string>,
};

export const v2Operations = {
  ...common,
  addContacts: (hostIp: string, apiPort: Port, contacts: Contact[]) =>
    instanceCommand(hostIp, apiPort, `/modifydev?cmd=23&data=${enc(JSON.stringify(contacts))}`, {}, '联系人添加成功', '添加失败'),
  simulateCallLog: refuse('V2 云机不支持模拟来电（QLMOS 无对应接口）') as (hostIp: string, apiPort: Port, number: string) => Promise<string>,
  simulateAppInfo: (hostIp: string, apiPort: Port, apps: SimApp[]) =>
    instanceCommand(hostIp, apiPort, `/modifydev?cmd=24&data=${enc(encodeAppSimList(apps))}`, {}, '应用模拟已写入', '应用模拟失败'),
  getFakeApps: refuse('V2 云机不支持查询模拟应用（QLMOS cmd=24 无查询能力）') as typeof getFakeApps,
  setFakeApps: refuse('V2 云机不支持模拟应用信息（需 V3 云机 / Android 14 镜像）') as typeof setFakeApps,
  setLocation,
  setCustomProfile,
  randomDevice,
  queryRandomTask,
  setCustomDevice,
};
