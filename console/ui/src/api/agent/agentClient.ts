// The boxes' automation agent: input and queries on one of a box's instances, named in every request. Calls go
// through the console's HTTP relay (a development proxy path in a plain browser); tests hand in a transport.
import { isDesktop } from '../desktop';
import { proxyFetch } from '../proxyFetch';
import { AgentError } from './agentErrors';
import { loopClock } from '../box/loopClock';

export const AGENT_PORT = 8000;

type Transport = (url: string, init: RequestInit) => Promise<Response>;
let transport: Transport | null = null;

// A transport of its own (tests: Node's fetch to the simulator); null returns to the relay.
export function setAgentTransport(t: Transport | null): void {
  transport = t;
}

function agentUrl(host: string, port: number, path: string): string {
  if (transport || isDesktop()) return `http://${host}:${port}${path}`;
  return `/device-api/${port}${path}`;
}

const head = (s: string) => s.slice(0, 120);

// Control characters other than tab, line feed and carriage return become one blank per run.
// eslint-disable-next-line no-control-regex
const blankControls = (s: string) => s.replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]+/g, ' ');

export async function readAgentReply<T>(res: Response): Promise<T> {
  const text = blankControls(await res.text());
  if (!res.ok) throw new Error(`HTTP ${res.status}: ${head(text)}`);
  let body: { code?: unknown; message?: unknown; data?: unknown };
  try {
    body = JSON.parse(text);
  } catch {
    throw new Error(`RPA 响应非 JSON: ${head(text)}`);
  }
  if (body?.code !== 0) {
    const message = typeof body?.message === 'string' && body.message ? body.message : '未知错误';
    throw new AgentError(Number(body?.code), message);
  }
  return body.data as T;
}

async function send<T>(host: string, port: number, path: string, init: RequestInit): Promise<T> {
  const url = agentUrl(host, port, path);
  const res = transport ? await transport(url, init) : await proxyFetch(url, init);
  return readAgentReply<T>(res);
}

const post = <T>(host: string, path: string, body: Record<string, unknown>) =>
  send<T>(host, AGENT_PORT, path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

export interface ScreenshotOptions {
  quality?: number;
  x?: number;
  y?: number;
  w?: number;
  h?: number;
}

const isInt = (v: unknown): v is number => Number.isInteger(v);

export const agent = {
  listInstances(host: string, port: number) {
    if (!isInt(port) || port < 1 || port > 65535) return Promise.reject(new Error('盒子 API 端口无效'));
    return send<unknown>(host, port, '/android', { method: 'GET' });
  },
  startInstance: (host: string, name: string) => post<unknown>(host, '/android/start', { name }),
  bootStatus: (host: string, name: string) => send<unknown>(host, AGENT_PORT, '/android/bootStatus/' + encodeURIComponent(name), { method: 'GET' }),
  check: (host: string, name: string) => post<unknown>(host, '/rpa/check', { name }),
  connect: (host: string, name: string) => post<{ port?: number } | null>(host, '/rpa/connect', { name }),
  isScreenOn: (host: string, name: string) => post<{ on?: boolean } | null>(host, '/rpa/is_screen_on', { name }),
  dumpUi: (host: string, name: string) => post<{ xml?: string } | null>(host, '/rpa/dump_ui', { name }),
  async screenshot(host: string, name: string, o?: ScreenshotOptions) {
    let body: Record<string, unknown> = { name, forVlm: true, quality: 60 };
    if (o) {
      if (o.quality !== undefined && (!isInt(o.quality) || o.quality < 1 || o.quality > 100)) throw new Error('截图质量须为 1–100 的整数');
      const crop = [o.x, o.y, o.w, o.h];
      if (crop.some((v) => v !== undefined && !isInt(v)) || (o.x ?? 0) < 0 || (o.y ?? 0) < 0 || (o.w ?? 1) < 1 || (o.h ?? 1) < 1) {
        throw new Error('截图裁剪坐标须为非负整数，宽高须大于零');
      }
      body = { name, ...o };
    }
    try {
      return await post<unknown>(host, '/rpa/screenshot', body);
    } catch {
      await loopClock().sleep(800);
      return post<unknown>(host, '/rpa/screenshot', body);
    }
  },
  openApp: (host: string, name: string, pkg: string) => post<unknown>(host, '/rpa/open_app', { name, pkg }),
  stopApp: (host: string, name: string, pkg: string) => post<unknown>(host, '/rpa/stop_app', { name, pkg }),
  click: (host: string, name: string, x: number, y: number) => post<unknown>(host, '/rpa/click', { name, x, y }),
  doubleClick: (host: string, name: string, x: number, y: number) => post<unknown>(host, '/rpa/double_click', { name, x, y }),
  longPress: (host: string, name: string, x: number, y: number, duration: number) => post<unknown>(host, '/rpa/long_press', { name, x, y, duration }),
  clickText: (host: string, name: string, text: string, matchMode?: string) =>
    post<unknown>(host, '/rpa/click_text', matchMode === undefined ? { name, text } : { name, text, matchMode }),
  clickId: (host: string, name: string, resourceid: string) => post<unknown>(host, '/rpa/click_id', { name, resourceid }),
  clickDesc: (host: string, name: string, desc: string) => post<unknown>(host, '/rpa/click_desc', { name, desc }),
  swipe: (host: string, name: string, x1: number, y1: number, x2: number, y2: number, duration?: number) =>
    post<unknown>(host, '/rpa/swipe', duration === undefined ? { name, x1, y1, x2, y2 } : { name, x1, y1, x2, y2, duration }),
  async touch(host: string, name: string, action: 'down' | 'move' | 'up', x: number, y: number, touchId = 0) {
    if (!isInt(touchId) || touchId < 0 || touchId > 9) throw new Error('触控点 ID 须为 0–9 的整数');
    return post<unknown>(host, '/rpa/touch', { name, action, x, y, touchId });
  },
  inputText: (host: string, name: string, text: string) => post<unknown>(host, '/rpa/input_text', { name, text }),
  key: (host: string, name: string, code: number) => post<unknown>(host, '/rpa/key', { name, code }),
  shell: (host: string, name: string, cmd: string, timeout?: number) =>
    post<{ output?: string } | null>(host, '/rpa/shell', timeout === undefined ? { name, cmd } : { name, cmd, timeout }),
};

const FOREGROUND_COMMANDS = ['dumpsys activity activities | grep -m1 topResumedActivity', 'dumpsys window | grep mCurrentFocus | grep -v null'];

export function packageOf(output: string): string {
  const u0 = /u0 ([^\s/]+)\//.exec(output);
  if (u0) return u0[1];
  const focus = /mCurrentFocus=([^\s/]+)\//.exec(output);
  return focus ? focus[1] : '';
}

// The app in the foreground, or '' when neither listing names one.
export async function foregroundApp(host: string, name: string): Promise<string> {
  for (const cmd of FOREGROUND_COMMANDS) {
    try {
      const pkg = packageOf((await agent.shell(host, name, cmd, 10))?.output ?? '');
      if (pkg && pkg !== 'null') return pkg;
    } catch {
      // the next listing may still answer
    }
  }
  return '';
}
