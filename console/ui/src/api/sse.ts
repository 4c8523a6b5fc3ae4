// Event streams from a box through the console's event-stream relay (`proxy_sse`).
import { createChannel, invoke, isDesktop } from './desktop';
import { BoxTransportError, transportText } from './errors';

export interface BoxAddress {
  ip: string;
  port: number;
}

let defaultBox: () => BoxAddress | null = () => null;

// The box store names the active box, used when a call names none.
export function setDefaultBox(get: () => BoxAddress | null): void {
  defaultBox = get;
}

export interface SseBlock {
  event: string;
  data: string;
  isStream: boolean;
}

export function parseSseBlock(block: string): SseBlock {
  let event = 'message';
  const data: string[] = [];
  let isStream = false;
  for (const raw of block.split('\n')) {
    const line = raw.trim();
    if (line.startsWith('event:')) {
      event = line.slice(6).trim();
      isStream = true;
    } else if (line.startsWith('data:')) {
      data.push(line.slice(5).trim());
      isStream = true;
    } else if (line.startsWith(':') || /^(id|retry)\s*:/.test(line)) {
      isStream = true;
    }
  }
  return { event, data: data.join('\n'), isStream };
}

// For handlers that need a progress stream: why a block that is not one was refused.
export function notAStreamText(block: string): string {
  try {
    const j = JSON.parse(block) as Record<string, unknown>;
    for (const k of ['message', 'msg', 'error']) {
      const v = j && typeof j[k] === 'string' ? (j[k] as string).trim() : '';
      if (v) return '盒子没有返回进度流：' + v;
    }
  } catch {
    // not JSON: the text itself
  }
  return '盒子没有返回进度流：' + block.replace(/\s+/g, ' ').trim().slice(0, 200);
}

export interface SseOptions {
  host?: BoxAddress | null;
  path: string;
  method?: string;
  body?: unknown;
  label?: string;
  onFrame: (block: string) => void;
}

export async function sseCall(options: SseOptions): Promise<void> {
  const host = options.host || defaultBox();
  if (!host) throw new Error('未配置宿主机');
  const baseUrl = `http://${host.ip}:${host.port}`;
  const method = (options.method || 'POST').toUpperCase();
  let failure: { error: unknown } | null = null;
  const onFrame = (block: string) => {
    if (failure) return;
    try {
      options.onFrame(block);
    } catch (error) {
      failure = { error };
    }
  };
  if (!isDesktop()) {
    await browserStream(baseUrl + options.path, method, options.body, options.label || 'sse', onFrame);
  } else {
    const request: Record<string, unknown> = { baseUrl, path: options.path, method };
    if (method === 'POST') request.body = options.body ?? null;
    try {
      await invoke('proxy_sse', { request, onFrame: createChannel<string>(onFrame) });
    } catch (e) {
      throw new BoxTransportError(transportText(e), e);
    }
  }
  if (failure) throw (failure as { error: unknown }).error;
}

async function browserStream(url: string, method: string, body: unknown, label: string, onFrame: (b: string) => void) {
  let res: Response;
  try {
    res = await fetch(url, {
      method,
      body: method === 'POST' && body !== undefined ? JSON.stringify(body) : undefined,
      headers: method === 'POST' ? { 'Content-Type': 'application/json' } : undefined,
    });
  } catch (e) {
    throw new BoxTransportError(transportText(e), e);
  }
  if (!res.ok || !res.body) throw new Error(`${label} http status: ${res.status}`);
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  for (;;) {
    let chunk: ReadableStreamReadResult<Uint8Array>;
    try {
      chunk = await reader.read();
    } catch (e) {
      // A stream cut after it began is a transport failure, as the console's relay reports it.
      throw new BoxTransportError(transportText(e), e);
    }
    const { done, value } = chunk;
    buffer += decoder.decode(value, { stream: !done }).replace(/\r\n/g, '\n');
    let cut;
    while ((cut = buffer.indexOf('\n\n')) >= 0) {
      onFrame(buffer.slice(0, cut));
      buffer = buffer.slice(cut + 2);
    }
    if (done) break;
  }
  if (buffer.trim()) onFrame(buffer);
}
