// One request to a box's HTTP API: transport choice, the reply envelope and the box's health.
import { isDesktop } from '../desktop';
import { BoxTransportError, transportText } from '../errors';
import { proxyFetch, relayFetchText, type ProxyInit, type RelayText } from '../proxyFetch';
import { setDefaultBox } from '../sse';
import { markBoxFailure, markBoxOnline } from './health';
import { boxBaseUrl, type HostConfig } from './types';

export const NO_BOX_TEXT = '未配置宿主机';
// Every periodic list poll waits this long for a box.
export const LIST_POLL_TIMEOUT_MS = 3000;

export type BoxInit = ProxyInit;

let activeBox: () => HostConfig | null = () => null;

// The box store names the active box, used when a call names none (also by the event-stream calls).
export function registerActiveBox(get: () => HostConfig | null): void {
  activeBox = get;
  setDefaultBox(() => {
    const h = get();
    return h ? { ip: h.ip, port: h.port } : null;
  });
}

export function resolveBox(host?: HostConfig | null): HostConfig {
  const h = host || activeBox();
  if (!h) throw new Error(NO_BOX_TEXT);
  return h;
}

// In the console the relay's text is read directly; elsewhere through the browser's Response.
function send(url: string, init: BoxInit): Promise<Response | RelayText> {
  if (isDesktop()) return relayFetchText(url, init);
  return proxyFetch(url, init).catch((e) => {
    throw e instanceof BoxTransportError ? e : new BoxTransportError(transportText(e), e);
  });
}

const hasContentType = (headers: HeadersInit | undefined): boolean => {
  if (!headers) return false;
  if (typeof Headers !== 'undefined' && headers instanceof Headers) return headers.has('content-type');
  const keys = Array.isArray(headers) ? headers.map(([k]) => k) : Object.keys(headers);
  return keys.some((k) => k.toLowerCase() === 'content-type');
};

function withJsonType(init: BoxInit): BoxInit {
  if (typeof init.body !== 'string' || hasContentType(init.headers)) return init;
  const extra: [string, string][] = [['Content-Type', 'application/json']];
  const headers =
    init.headers instanceof Headers
      ? [...init.headers.entries(), ...extra]
      : Array.isArray(init.headers)
        ? [...init.headers, ...extra]
        : { ...(init.headers as Record<string, string> | undefined), 'Content-Type': 'application/json' };
  return { ...init, headers };
}

interface Envelope {
  code?: unknown;
  message?: unknown;
  msg?: unknown;
  error?: unknown;
  reason?: unknown;
  data?: unknown;
}

const firstText = (...values: unknown[]): string => {
  for (const v of values) if (typeof v === 'string' && v) return v;
  return '';
};

// Judges an answered body: a non-JSON body names the path and status; a failed envelope its message.
export function judgeReply<T>(path: string, status: number, text: string): T {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    const body = text.trim().slice(0, 120);
    throw new Error(`盒子接口 ${path} 返回 HTTP ${status}` + (body ? `：${body}` : ''));
  }
  const env = (parsed ?? {}) as Envelope;
  if (env.code !== 0 && env.code !== 200) throw new Error(firstText(env.message, env.error, env.reason) || 'Unknown error');
  return (env.data ?? null) as T;
}

export async function boxRequest<T = unknown>(host: HostConfig, path: string, init: BoxInit = {}): Promise<T> {
  const url = boxBaseUrl(host) + path;
  const started = performance.now();
  let res: Response | RelayText;
  try {
    res = await send(url, withJsonType(init));
  } catch (e) {
    const err = e instanceof BoxTransportError ? e : new BoxTransportError(transportText(e), e);
    markBoxFailure(host.id, err.message);
    throw err;
  }
  markBoxOnline(host.id, performance.now() - started);
  if (typeof res.text === 'string') return judgeReply<T>(path, res.status, res.text);
  let text: string;
  try {
    text = await res.text();
  } catch (e) {
    const err = new BoxTransportError(transportText(e), e);
    markBoxFailure(host.id, err.message, true);
    throw err;
  }
  return judgeReply<T>(path, res.status, text);
}

export function boxRequestActive<T = unknown>(host: HostConfig | null | undefined, path: string, init: BoxInit = {}): Promise<T> {
  let h: HostConfig;
  try {
    h = resolveBox(host);
  } catch (e) {
    return Promise.reject(e);
  }
  return boxRequest<T>(h, path, init);
}

// Whether anything answers on a port of the box (any status counts).
export async function probeBoxPort(host: { ip: string; port?: number }, port: number, timeoutMs = 900): Promise<boolean> {
  if (!(typeof port === 'number' && Number.isFinite(port) && port > 0)) return false;
  try {
    await send(`http://${host.ip}:${port}/`, { timeoutMs });
    return true;
  } catch {
    return false;
  }
}

export const localBackupDownloadUrl = (host: { port: number }, name: string): string =>
  `http://127.0.0.1:${host.port}/backup/download?name=${encodeURIComponent(name)}&delete=false`;

export function newTransferId(): string {
  const c = (globalThis as { crypto?: Crypto }).crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  const rand = Array.from({ length: 8 }, () => Math.floor(Math.random() * 36).toString(36)).join('');
  return `backup-${Date.now()}-${rand}`;
}

export const isInfoChangeType = (androidType: unknown): boolean => androidType === 'V3' || androidType === 'V1';
