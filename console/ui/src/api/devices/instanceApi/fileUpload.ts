// A file into an instance's /upload. Inside the console window the File is the body of one POST to the
// console's loopback upload endpoint: the web view streams it from disk, no script ever holds its bytes, and
// the console sends it on as the multipart request (part "file", the File's name and type). A plain browser
// posts the same form through the development server's device proxy, where the browser reports real progress.
import { invoke, isDesktop } from '../../desktop';
import { BoxTransportError, transportText } from '../../errors';

export const DIRECT_UPLOAD_TIMEOUT_TEXT = '直传超时';
export const deviceProxyUnreachableText = (apiPort: string | number): string => `设备代理不可达（/device-api/${apiPort}/upload），请确认开发服务器正在运行`;

interface UploadEndpoint {
  base: string;
  token: string;
}

export interface UploadAnswer {
  status: number;
  text: string;
}

let endpoint: Promise<UploadEndpoint> | null = null;

function uploadEndpoint(): Promise<UploadEndpoint> {
  endpoint ??= invoke<UploadEndpoint>('instance_upload_endpoint').catch((e) => {
    endpoint = null;
    throw e;
  });
  return endpoint;
}

// The query the endpoint reads (every value percent-encoded, spaces as %20).
export function uploadQuery(hostIp: string, apiPort: string | number, file: Blob & { name: string }, timeoutMs: number): string {
  const pairs: [string, string][] = [
    ['host', hostIp],
    ['port', String(apiPort)],
    ['name', file.name],
    ['type', file.type || 'application/octet-stream'],
    ['timeoutMs', String(timeoutMs)],
  ];
  return pairs.map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
}

async function throughConsole(hostIp: string, apiPort: string | number, file: Blob & { name: string }, timeoutMs: number): Promise<UploadAnswer> {
  const { base, token } = await uploadEndpoint();
  const res = await fetch(`${base}/instance-upload?${uploadQuery(hostIp, apiPort, file, timeoutMs)}`, {
    method: 'POST',
    headers: { 'X-Upload-Token': token, 'Content-Type': 'application/octet-stream' },
    body: file,
  });
  const reply = (await res.json()) as { status?: unknown; text?: unknown; error?: unknown };
  if (typeof reply.status === 'number') return { status: reply.status, text: typeof reply.text === 'string' ? reply.text : '' };
  throw new Error(typeof reply.error === 'string' && reply.error ? reply.error : `HTTP ${res.status}`);
}

// The browser's own upload progress, in bytes of the file (the form adds its boundaries to the body).
function throughDeviceProxy(
  apiPort: string | number,
  file: Blob & { name: string },
  timeoutMs: number,
  onProgress?: (sent: number) => void,
): Promise<UploadAnswer> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', `/device-api/${apiPort}/upload`);
    xhr.timeout = timeoutMs;
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) onProgress?.(Math.min(file.size, Math.round((file.size * e.loaded) / e.total)));
    };
    xhr.onload = () => resolve({ status: xhr.status, text: xhr.responseText });
    xhr.onerror = () => reject(new BoxTransportError(deviceProxyUnreachableText(apiPort), null));
    xhr.ontimeout = () => reject(new BoxTransportError(DIRECT_UPLOAD_TIMEOUT_TEXT, null));
    const body = new FormData();
    body.append('file', file, file.name);
    xhr.send(body);
  });
}

export async function postFileToInstance(
  hostIp: string,
  apiPort: string | number,
  file: Blob & { name: string },
  timeoutMs: number,
  onProgress?: (sent: number) => void,
): Promise<UploadAnswer> {
  if (!isDesktop()) return throughDeviceProxy(apiPort, file, timeoutMs, onProgress);
  try {
    return await throughConsole(hostIp, apiPort, file, timeoutMs);
  } catch (e) {
    throw new BoxTransportError(transportText(e), e);
  }
}
