// One request to an instance's own HTTP service on its API port: through the console's relay inside the
// console window, through the development server's same-origin path in a plain browser.
import { isDesktop } from '../../desktop';
import { BoxTransportError } from '../../errors';
import { transportText } from '../../errors';
import { proxyFetch } from '../../proxyFetch';

export interface InstanceRequestOptions {
  method?: string;
  headers?: Record<string, string>;
  body?: BodyInit | null;
  timeoutMs?: number | null;
  cache?: RequestCache;
}

export async function instanceRequest(path: string, apiPort: string | number, hostIp: string, options: InstanceRequestOptions = {}): Promise<Response> {
  const init = { method: options.method ?? 'GET', headers: options.headers, body: options.body ?? null, timeoutMs: options.timeoutMs ?? null, cache: options.cache };
  try {
    if (isDesktop()) return await proxyFetch(`http://${hostIp}:${apiPort}${path}`, init);
    return await proxyFetch(`/device-api/${apiPort}${path}`, init);
  } catch (e) {
    if (e instanceof BoxTransportError) throw e;
    throw new BoxTransportError(transportText(e), e);
  }
}
