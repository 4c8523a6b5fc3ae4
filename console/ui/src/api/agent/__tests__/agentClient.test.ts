import { afterEach, describe, expect, it } from 'vitest';
import { agent, foregroundApp, packageOf, readAgentReply, setAgentTransport } from '../agentClient';
import { AgentError, friendlyAgentError } from '../agentErrors';

const reply = (status: number, text: string) => new Response(text, { status });

afterEach(() => setAgentTransport(null));

describe('agent replies', () => {
  it.each([
    [200, '{"code":0,"data":{"on":true}}', { on: true }],
    [200, '{"code":3,"message":"x"}', 'AgentError 3 x'],
    [200, '{"code":3}', 'AgentError 3 未知错误'],
    [502, '<html><body>Bad Gateway</body></html>', 'HTTP 502: <html><body>Bad Gateway</body></html>'],
    [200, 'not json\u0001\u0002here', 'RPA 响应非 JSON: not json here'],
  ] as [number, string, unknown][])('%i %s', async (status, text, want) => {
    const got = await readAgentReply(reply(status, text)).then(
      (v) => v,
      (e) => (e instanceof AgentError ? `AgentError ${e.code} ${e.message}` : e.message),
    );
    expect(got).toEqual(want);
  });

  it.each([
    [new AgentError(51, 'whatever'), '参数缺失：这一步的设置没填全，请把它补齐后再运行；只试这一步也行'],
    [new Error('click_text matched 0 nodes'), '屏幕上没找到这一步要操作的位置：请先确认云机已经停在这一步该在的页面，再点「重试这一步」；一直不行就把这一步换成「点文本」，按屏幕上看到的字来点'],
    [new Error('设备离线'), '云机连接失败（设备离线）：连接可能还没稳定，请检查盒子和云机是否在线，等 30 秒后重试；连续失败就换一台云机'],
    [new Error('request timed out'), '等待超时：这一步等太久还没等到结果，请把等待时间调长，或确认页面已经打开后再运行'],
    [new Error('HTTP 502: <html><body>x</body></html>'), '网络或自动化服务异常：请检查盒子是否在线、网络是否正常，然后稍后重试'],
    [new AgentError(7, 'busy'), '自动化服务异常(错误码 7)：这台云机没按预期返回结果，请稍后重试；多次失败请联系技术支持'],
    [new AgentError(7, '忙'), '自动化服务异常(错误码 7)（忙）：这台云机没按预期返回结果，请稍后重试；多次失败请联系技术支持'],
    [new Error('odd'), '自动化服务异常：这台云机没按预期返回结果，请稍后重试；多次失败请联系技术支持'],
    [new Error('出了点事'), '出了点事'],
  ])('friendly text of %s', (e, want) => expect(friendlyAgentError(e)).toBe(want));
});

describe('agent requests', () => {
  it('post each operation with its fields; checks refuse before sending', async () => {
    const sent: { url: string; body: unknown }[] = [];
    setAgentTransport(async (url, init) => {
      sent.push({ url, body: init.body ? JSON.parse(String(init.body)) : null });
      return reply(200, '{"code":0,"data":{"output":"  topResumedActivity=ActivityRecord{1 u0 com.ss.android.ugc.aweme/.Main t12}"}}');
    });
    await agent.swipe('127.0.0.9', 'T1', 1, 2, 3, 4);
    await agent.swipe('127.0.0.9', 'T1', 1, 2, 3, 4, 420);
    await agent.touch('127.0.0.9', 'T1', 'up', 5, 6);
    await agent.shell('127.0.0.9', 'T1', 'wm size', 10);
    await agent.clickText('127.0.0.9', 'T1', '好');
    await agent.bootStatus('127.0.0.9', 'a b');
    expect(sent.map((s) => [s.url.replace('http://127.0.0.9:8000', ''), s.body])).toEqual([
      ['/rpa/swipe', { name: 'T1', x1: 1, y1: 2, x2: 3, y2: 4 }],
      ['/rpa/swipe', { name: 'T1', x1: 1, y1: 2, x2: 3, y2: 4, duration: 420 }],
      ['/rpa/touch', { name: 'T1', action: 'up', x: 5, y: 6, touchId: 0 }],
      ['/rpa/shell', { name: 'T1', cmd: 'wm size', timeout: 10 }],
      ['/rpa/click_text', { name: 'T1', text: '好' }],
      ['/android/bootStatus/a%20b', null],
    ]);
    sent.length = 0;
    await expect(agent.touch('127.0.0.9', 'T1', 'down', 1, 1, 10)).rejects.toThrow('触控点 ID 须为 0–9 的整数');
    await expect(agent.screenshot('127.0.0.9', 'T1', { quality: 0 })).rejects.toThrow('截图质量须为 1–100 的整数');
    await expect(agent.screenshot('127.0.0.9', 'T1', { x: -1 })).rejects.toThrow('截图裁剪坐标须为非负整数，宽高须大于零');
    await expect(agent.listInstances('127.0.0.9', 70000)).rejects.toThrow('盒子 API 端口无效');
    expect(sent).toEqual([]);
    expect(await foregroundApp('127.0.0.9', 'T1')).toBe('com.ss.android.ugc.aweme');
    expect(sent[0].body).toEqual({ name: 'T1', cmd: 'dumpsys activity activities | grep -m1 topResumedActivity', timeout: 10 });
  });

  it('reads the foreground package from either listing', () => {
    expect(packageOf('  mCurrentFocus=Window{4d u0 com.x/com.x.Main}')).toBe('com.x');
    expect(packageOf('mCurrentFocus=com.y/Act')).toBe('com.y');
    expect(packageOf('')).toBe('');
  });
});
