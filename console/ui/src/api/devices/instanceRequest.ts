// Requests to an instance's own HTTP API (its 9082/tcp host port) and the reply checks every operation shares.
import { errorMessage } from '../errors';
import { instanceRequest } from './instanceApi/request';
import type { InstanceRequestOptions as InstanceInit } from './instanceApi/request';

// One request path for every caller: the instance API module's own.
export { instanceRequest } from './instanceApi/request';
export type { InstanceRequestOptions as InstanceInit } from './instanceApi/request';

export const cut = (text: string, n = 120) => text.slice(0, n);
const firstText = (...values: unknown[]) => values.find((v) => typeof v === 'string' && v !== '') as string | undefined;

export function parseJson(text: string): { ok: true; value: unknown } | { ok: false; error: string } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch (e) {
    return { ok: false, error: errorMessage(e) };
  }
}

export const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// Reads the reply text, trimmed; a status outside 2xx fails with "HTTP <status>: " and its head.
export async function replyText(res: Response): Promise<string> {
  const text = (await res.text()).trim();
  if (res.status < 200 || res.status > 299) throw new Error(`HTTP ${res.status}: ${cut(text)}`);
  return text;
}

// The command reply check most operations use.
export async function instanceCommand(hostIp: string, apiPort: string | number, path: string, init: InstanceInit, okText: string, failText: string): Promise<string> {
  const text = await replyText(await instanceRequest(path, apiPort, hostIp, init));
  const parsed = parseJson(text);
  if (parsed.ok && isRecord(parsed.value) && typeof parsed.value.code === 'number') {
    const r = parsed.value;
    if (r.code === 200 || r.code === 0) return firstText(r.msg) ?? okText;
    throw new Error(firstText(r.error, r.reason, r.msg) ?? `${failText}（code ${r.code}）`);
  }
  return text || okText;
}

// The /proxy reply check: JSON whatever the status; only code 200 succeeds, with the reply's data.
export async function proxyCommand(hostIp: string, apiPort: string | number, path: string): Promise<unknown> {
  const text = await (await instanceRequest(path, apiPort, hostIp)).text();
  const parsed = parseJson(text);
  if (!parsed.ok) throw new Error(parsed.error);
  const r = isRecord(parsed.value) ? parsed.value : {};
  if (r.code === 200) return r.data;
  throw new Error(firstText(r.error, r.msg) ?? '代理接口请求失败');
}

export { firstText };
