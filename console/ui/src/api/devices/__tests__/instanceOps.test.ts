import { afterEach, describe, expect, it, vi } from 'vitest';
import { BOX_UNREACHABLE_TEXT } from '../../errors';
import { installShell, removeShell } from '../../../test/fakeShell';
import { v2Operations as v2, v3Operations as v3, locationErrorText, uploadReply } from '../instanceOps';
import { encodeAppSimList, fakeAppBatches, normalizeFakeApp } from '../fakeApps';

interface Reply {
  status?: number;
  text?: string;
}
// A console whose relay answers instance requests one reply after another (the last repeats).
function relay(...replies: (Reply | string)[]) {
  const sent: Record<string, unknown>[] = [];
  installShell(async (cmd, args) => {
    const request = args.request as Record<string, unknown>;
    sent.push(request);
    const r = replies[Math.min(sent.length - 1, replies.length - 1)] ?? {};
    if (typeof r === 'string') throw r;
    return { status: r.status ?? 200, contentType: 'application/json', text: r.text ?? '' };
  });
  return sent;
}
const line = (r: Record<string, unknown>) => `${r.method} ${r.baseUrl}${r.path}`;
const H = '127.0.0.7';

afterEach(() => removeShell());

describe('command reply check', () => {
  it.each([
    ['code 0 and an empty msg give the ok text', { text: '{"code":0,"msg":""}' }, '短信注入成功'],
    ['code 200 gives msg', { text: '{"code":200,"msg":"ok!"}' }, 'ok!'],
    ['plain text is the result', { text: ' done ' }, 'done'],
    ['an empty 200 gives the ok text', { text: '' }, '短信注入成功'],
    ['JSON without a numeric code is text', { text: '{"code":"500"}' }, '{"code":"500"}'],
  ])('%s', async (_n, reply, want) => {
    relay(reply);
    await expect(v3.injectSms(H, 30001, { address: '10086', body: 'hi', scaddress: '+86' })).resolves.toBe(want);
  });

  it.each([
    ['HTTP status', { status: 502, text: 'x'.repeat(200) }, `HTTP 502: ${'x'.repeat(120)}`],
    ['error before reason and msg', { text: '{"code":5,"error":"","reason":"r","msg":"m"}' }, 'r'],
    ['failure text with the code', { text: '{"code":7}' }, '注入失败（code 7）'],
  ])('fails on %s', async (_n, reply, want) => {
    relay(reply);
    await expect(v3.injectSms(H, 30001, { address: 'a', body: 'b', scaddress: 'c' })).rejects.toThrow(want);
  });
});

describe('requests of both families', () => {
  it('sends each operation as its family writes it', async () => {
    const sent = relay({ text: '{"code":200,"data":{"on":true}}' });
    await v3.injectSms(H, 30001, { address: '1', body: '你好', scaddress: '2' });
    await v3.addContacts(H, 30001, [{ user: 'A B', tel: '1' }]);
    await v2.addContacts(H, 30101, [{ user: 'A', tel: '1' }]);
    await v3.simulateCallLog(H, 30001, '+86 1');
    await v2.simulateAppInfo(H, 30101, [{ label: 'L', pkg: 'p', versionCode: 3, versionName: '1.0' }]);
    await v3.setS5Proxy(H, 30001, { ip: '1.2.3.4', port: 1080, usr: 'u&', pwd: 'p w' });
    await v3.stopS5Proxy(H, 30001);
    await v2.setAudioResource(H, 30101, { type: 1, source: 'a b', state: 'play' });
    await v2.setLanguageCountry(H, 30101, 'en', 'US');
    await v2.setLocation(H, 30101, 31.25, 121.5);
    await v2.setCustomProfile(H, 30101, { format: 'raw', custom: '{"a":1}' });
    await v2.setCustomDevice(H, 30101, { brand: 'x' });
    expect(sent.map(line)).toEqual([
      `POST http://${H}:30001/sms?cmd=4`,
      `GET http://${H}:30001/addcontact?data=${encodeURIComponent('[{"user":"A B","tel":"1"}]')}`,
      `GET http://${H}:30101/modifydev?cmd=23&data=${encodeURIComponent('[{"user":"A","tel":"1"}]')}`,
      `GET http://${H}:30001/callog?number=%2B86%201`,
      `GET http://${H}:30101/modifydev?cmd=24&data=${encodeURIComponent('[{"flags":0,"label":"L","pkg":"p","versionCode":3,"versionName":"1.0"}]')}`,
      `GET http://${H}:30001/proxy?cmd=2&ip=1.2.3.4&port=1080&usr=u%26&pwd=p%20w&type=2`,
      `GET http://${H}:30001/proxy?cmd=3`,
      `GET http://${H}:30101/modifydev?cmd=14&type=1&source=a%20b&state=play`,
      `GET http://${H}:30101/modifydev?cmd=13&language=en&country=US`,
      `GET http://${H}:30101/modifydev?cmd=12&lat=31.25&lng=121.5`,
      `GET http://${H}:30101/modifydev?cmd=9&data=${encodeURIComponent('{"a":1}')}`,
      `POST http://${H}:30101/modifydev`,
    ]);
    expect(sent[0].json).toEqual({ cmd: 4, address: '1', body: '你好', scaddress: '2', mbody: '你好' });
    expect(sent[11].text).toBe(`cmd=15&custom=${encodeURIComponent('{"brand":"x"}')}&dev_data=${encodeURIComponent('{"env":[],"sensors":[],"cpuinfo":"","systemapps":[]}').replace(/%20/g, '+')}`);
    expect((sent[11].headers as Record<string, string>)['Content-Type']).toBe('application/x-www-form-urlencoded');
  });

  it('refuses what a family lacks without sending', async () => {
    const sent = relay({});
    await expect(v2.simulateCallLog(H, 1, '1')).rejects.toThrow('V2 云机不支持模拟来电（QLMOS 无对应接口）');
    await expect(v3.simulateAppInfo(H, 1, [])).rejects.toThrow('V3 云机暂不支持模拟应用');
    await expect(v2.getFakeApps(H, 1)).rejects.toThrow('V2 云机不支持查询模拟应用（QLMOS cmd=24 无查询能力）');
    await expect(v2.setFakeApps(H, 1, {})).rejects.toThrow('V2 云机不支持模拟应用信息（需 V3 云机 / Android 14 镜像）');
    await expect(v3.setCustomProfile(H, 1, { format: 'x', custom: '' })).rejects.toThrow('V3 云机不支持自定义 JSON 参数（cmd=15 仅 V2 可用）—— V3 请使用机型包');
    await expect(v3.uploadGoogleCert(H, 1, new File(['x'], 'k.txt'))).rejects.toThrow('仅支持 .cert / .xml / .pem 格式');
    await expect(v2.setCustomProfile(H, 1, { format: 'json', custom: ' ', devData: '' })).rejects.toThrow('参数内容为空:既没有身份字段也没有设备数据');
    await expect(v3.setFakeApps(H, 1, {})).rejects.toThrow('未选择任何模拟应用');
    expect(sent).toEqual([]);
  });

  it('proxy replies: data on code 200, error or msg otherwise, parser text for non-JSON', async () => {
    relay({ status: 500, text: '{"code":200,"data":{"enabled":1}}' });
    await expect(v3.getProxyStatus(H, 1)).resolves.toEqual({ enabled: 1 });
    relay({ text: '{"code":0,"msg":"bad"}' });
    await expect(v3.getProxyStatus(H, 1)).rejects.toThrow('bad');
    relay({ text: '{"code":1}' });
    await expect(v3.getProxyStatus(H, 1)).rejects.toThrow('代理接口请求失败');
    relay({ text: '<html>' });
    await expect(v3.getProxyStatus(H, 1)).rejects.toThrow(/JSON/);
  });

  it('keybox upload: both fields, capital extensions, the reply rules', async () => {
    const sent = relay({ text: '导入完成 1 个' });
    await expect(v3.uploadGoogleCert(H, 2, new File(['k'], 'KEY.XML'))).resolves.toBe('导入完成 1 个');
    expect((sent[0].form as { files: { fieldName: string }[] }).files.map((f) => f.fieldName)).toEqual(['fileToUpload', 'file']);
    relay({ text: '{"code":0,"data":"stored"}' });
    await expect(v3.uploadGoogleCert(H, 2, new File(['k'], 'a.pem'))).resolves.toBe('stored');
    relay({ text: 'nope' });
    await expect(v3.uploadGoogleCert(H, 2, new File(['k'], 'a.cert'))).rejects.toThrow('导入失败：nope');
    relay({ text: '' });
    await expect(v3.uploadGoogleCert(H, 2, new File(['k'], 'a.cert'))).rejects.toThrow('导入失败：设备无返回');
  });
});

describe('fake apps', () => {
  it('reads back a normalised list, and every failure as a record', async () => {
    const list = JSON.stringify([{ pkg: 'p', label: 'L', VersionCode: '12', versionName: 3, uid: '7' }, { label: 'no pkg' }, 5]);
    const sent = relay({ text: JSON.stringify({ code: 200, msg: list }) });
    expect(await v3.getFakeApps(H, 3)).toEqual({ apps: [{ action: 'append', appLabel: 'L', packageName: 'p', versionCode: 12, versionName: '3', uid: 7 }] });
    expect(line(sent[0])).toBe(`GET http://${H}:3/modifydev?cmd=24`);
    for (const [reply, error] of [
      [{ text: '{"code":200,"msg":"null"}' }, undefined],
      [{ status: 404, text: 'gone' }, 'HTTP 404: gone'],
      [{ text: 'x' }, '返回不是 JSON：x'],
      [{ text: '{"code":3}' }, '查询失败（code 3）'],
      [{ text: '{"code":0,"msg":"oops"}' }, '设备未返回应用列表：oops'],
      [{ text: '{"code":0,"msg":"{}"}' }, '设备返回的应用列表格式异常：{}'],
      ['connection refused', '盒子连接失败，请检查电源与网络后重试'],
    ] as const) {
      relay(reply);
      expect(await v3.getFakeApps(H, 3)).toEqual(error === undefined ? { apps: [] } : { apps: [], error });
    }
  });

  it('cuts 120 fake and 30 system apps into three batches, clear on the first only', async () => {
    const apps = (n: number, p: string) => Array.from({ length: n }, (_, i) => ({ packageName: `${p}${i}` }));
    const b = fakeAppBatches({ fakeapps: apps(120, 'f'), systemapps: apps(30, 's'), clear: true });
    expect(b.map((x) => [x.fakeapps.length, x.systemapps.length, x.clear])).toEqual([[50, 0, true], [50, 0, false], [20, 30, false]]);
    expect(fakeAppBatches({ clear: true })).toEqual([{ fakeapps: [], systemapps: [], clear: true }]);
    const sent = relay({ text: '{"code":200}' }, { text: '{"code":200}' }, { text: '{"code":9,"error":"full"}' });
    await expect(v3.setFakeApps(H, 3, { fakeapps: apps(120, 'f'), systemapps: apps(30, 's') })).rejects.toThrow('第 3/3 批失败（前 100 个已提交）：full');
    expect(sent[0].text).toMatch(/^cmd=24&fakeapps=/);
    relay({ text: '{"code":200}' });
    await expect(v3.setFakeApps(H, 3, { fakeapps: apps(120, 'f'), systemapps: apps(30, 's') })).resolves.toBe('已提交 150 个模拟应用（3 批，30 秒后生效）');
    await expect(v3.setFakeApps(H, 3, { fakeapps: [{ packageName: 'a', action: 'delete' }] })).resolves.toBe('已提交 1 条隐藏规则（30 秒后生效，设备对删除一律返回成功）');
    await expect(v3.setFakeApps(H, 3, { clear: true })).resolves.toBe('已提交清空指令（30 秒后生效）');
    await expect(v3.setFakeApps(H, 3, { fakeapps: apps(2, 'f') })).resolves.toBe('已提交 2 个模拟应用（30 秒后生效）');
  });

  it('writes simulated apps in the wire order', () => {
    expect(encodeAppSimList([{ versionName: 'v', pkg: 'p', label: 'l', versionCode: 1 }])).toBe('[{"flags":0,"label":"l","pkg":"p","versionCode":1,"versionName":"v"}]');
    expect(normalizeFakeApp(null)).toBeNull();
  });
});

describe('random device, tasks, location and uploads', () => {
  it('builds the random query in order and reads sync and async replies', async () => {
    const sent = relay({ text: '{"code":200,"msg":" t-1 "}' });
    expect(await v2.randomDevice(H, 4, { modifyMac: true, randomAbroad: true, userIp: '1.1.1.1', language: 'en', modelId: 0, async: true })).toEqual({ mode: 'async', taskId: 't-1' });
    expect(sent[0].path).toBe('/modifydev?cmd=2&modifymac=true&random_abroad=true&userip=1.1.1.1&language=en&isSpecifiedModel=true&modelId=0&isasync=true');
    relay({ text: '{"code":200,"msg":""}' });
    expect(await v2.randomDevice(H, 4, {})).toEqual({ mode: 'sync', message: '随机设备信息完成' });
    await expect(v2.randomDevice(H, 4, { async: true })).rejects.toThrow('异步随机设备信息未返回任务 ID');
    relay({ text: '{"code":0}' });
    await expect(v2.randomDevice(H, 4, {})).rejects.toThrow('随机设备信息失败（code 0）');
    relay({ text: 'plain' });
    await expect(v2.randomDevice(H, 4, {})).rejects.toThrow('随机设备信息返回异常：plain');
  });

  it.each([
    ['{"code":200,"msg":"ok"}', { done: true, ok: true, message: 'ok' }],
    ['{"code":202,"reason":"running"}', { done: false, ok: false, message: 'running' }],
    ['{"code":500}', { done: true, ok: false, message: '任务失败（code 500）' }],
  ])('task query %s', async (text, want) => {
    const sent = relay({ text });
    expect(await v2.queryRandomTask(H, 4, 'a b')).toEqual(want);
    expect(sent[0].path).toBe('/modifydev?cmd=2&query=a%20b');
  });

  it('maps location failures in order', async () => {
    expect(locationErrorText(new Error(''))).toBe('定位设置失败');
    expect(locationErrorText(new Error('Timeout after 5s code 202'))).toBe('写入超时，设备未响应：Timeout after 5s code 202');
    expect(locationErrorText(new Error('Failed to fetch'))).toMatch(/^请求发不出去/);
    expect(locationErrorText(new Error('定位设置失败（code 202）'))).toBe('设备拒绝了这次定位写入：定位设置失败（code 202）');
    expect(locationErrorText(new Error('code 201'))).toBe('设备处理异常：code 201');
    relay({ text: '{"code":202,"msg":"code 202 denied"}' });
    await expect(v2.setLocation(H, 4, 1, 2)).rejects.toThrow('设备拒绝了这次定位写入：code 202 denied');
    expect(v2.locationRequestPreview(1.5, 2)).toBe('GET /modifydev?cmd=12&lat=1.5&lng=2');
  });

  it('uploads into /sdcard/upload as one POST of the File to the console, with progress and the upload reply check', async () => {
    installShell(async (cmd) => (cmd === 'instance_upload_endpoint' ? { base: 'http://127.0.0.1:9', token: 't0k' } : null));
    const answers: [number, unknown][] = [
      [200, { status: 200, contentType: 'application/json', text: '{"code":201,"message":"saved"}' }],
      [502, { error: 'request failed: Could not connect to server' }],
      [413, { error: '文件过大（暂存上限 512MB），请改用云盘推送' }],
    ];
    const calls: [string, RequestInit][] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init: RequestInit) => {
        const [status, body] = answers[calls.push([url, init]) - 1];
        return new Response(JSON.stringify(body), { status });
      }),
    );
    try {
      const seen: number[][] = [];
      const file = new File(['abc'], 'a b&c.txt', { type: 'text/plain' });
      await expect(v3.uploadToInstance(H, 5, file, (a, b) => seen.push([a, b]))).resolves.toBe('saved');
      expect(seen).toEqual([[0, 3], [3, 3]]);
      expect(calls[0][0]).toBe(`http://127.0.0.1:9/instance-upload?host=${H}&port=5&name=a%20b%26c.txt&type=text%2Fplain&timeoutMs=120000`);
      expect(calls[0][1]).toMatchObject({ method: 'POST', body: file, headers: { 'X-Upload-Token': 't0k' } });
      await expect(v3.uploadToInstance(H, 5, new File(['a'], 'a'))).rejects.toThrow(BOX_UNREACHABLE_TEXT);
      expect(calls[1][0]).toContain('&type=application%2Foctet-stream&');
      await expect(v3.uploadToInstance(H, 5, new File(['a'], 'a'))).rejects.toThrow('文件过大（暂存上限 512MB），请改用云盘推送');
    } finally {
      vi.unstubAllGlobals();
    }
    await expect(v3.uploadToInstance('', 5, new File(['a'], 'a'))).rejects.toThrow('未解析到该云机所属的盒子，无法直传');
    expect(() => uploadReply(500, '')).toThrow('HTTP 500');
    expect(() => uploadReply(200, '{"code":3}')).toThrow('设备返回错误：{"code":3}');
    expect(() => uploadReply(200, '上传失败')).toThrow('上传失败');
    expect(uploadReply(200, 'fine')).toBe('fine');
    expect(uploadReply(200, `{"code":200,"msg":"${'y'.repeat(250)}"}`)).toBe(`${'y'.repeat(200)}…`);
  });
});
