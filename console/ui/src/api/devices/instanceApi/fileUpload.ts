// A file into an instance's /upload. Inside the console window the File is the body of one POST to the
// console's loopback upload endpoint: the web view streams it from disk, no script ever holds its bytes, and
// the console sends it on as the multipart request (part "file", the File's name and type). A plain browser
// posts the same form through the development server.
import { invoke, isDesktop } from '../../desktop';
import { BoxTransportError, transportText } from '../../errors';
import { instanceRequest } from './request';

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

export async function postFileToInstance(hostIp: string, apiPort: string | number, file: Blob & { name: string }, timeoutMs: number): Promise<UploadAnswer> {
  if (!isDesktop()) {
    const body = new FormData();
    body.append('file', file, file.name);
    const res = await instanceRequest('/upload', apiPort, hostIp, { method: 'POST', body, timeoutMs });
    return { status: res.status, text: await res.text() };
  }
  try {
    return await throughConsole(hostIp, apiPort, file, timeoutMs);
  } catch (e) {
    throw new BoxTransportError(transportText(e), e);
  }
}
