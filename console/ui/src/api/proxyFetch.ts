// A fetch-compatible request carried by the console's HTTP relay (`proxy_http`); a plain fetch outside it.
import { invoke, isDesktop } from './desktop';
import { BoxTransportError, transportText } from './errors';

export interface RelayRequest {
  baseUrl: string;
  method: string;
  path: string;
  json: unknown;
  form: { fields: { name: string; value: string }[]; files: RelayFile[] } | null;
  text: string | null;
  timeoutMs: number | null;
  headers: Record<string, string> | null;
}

interface RelayFile {
  fieldName: string;
  filename: string;
  contentType: string;
  dataB64: string;
}

interface RelayReply {
  status: number;
  contentType?: string | null;
  text?: string | null;
  bytesB64?: string | null;
}

export type ProxyInit = RequestInit & { timeoutMs?: number | null };

const head = (url: string) => url.slice(0, 64);

function splitUrl(url: string): { baseUrl: string; path: string } {
  if (!/^https?:\/\//.test(url)) throw new Error('proxy_http 仅支持 http(s) URL: ' + head(url));
  const slash = url.indexOf('/', url.indexOf('://') + 3);
  if (slash < 0) throw new Error('proxy_http 无法解析 URL: ' + head(url));
  return { baseUrl: url.slice(0, slash), path: url.slice(slash) };
}

function collectHeaders(headers: HeadersInit | undefined): Record<string, string> {
  const out: Record<string, string> = {};
  if (!headers) return out;
  if (typeof Headers !== 'undefined' && headers instanceof Headers) headers.forEach((v, k) => (out[k] = v));
  else if (Array.isArray(headers)) for (const [k, v] of headers) out[k] = String(v);
  else for (const [k, v] of Object.entries(headers)) out[k] = String(v);
  return out;
}

const hasHeader = (h: Record<string, string>, name: string) => Object.keys(h).some((k) => k.toLowerCase() === name);
function dropHeader(h: Record<string, string>, name: string) {
  for (const k of Object.keys(h)) if (k.toLowerCase() === name) delete h[k];
}

const BASE64_CODES = Uint8Array.from('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/', (c) => c.charCodeAt(0));
const PAD = 61; // '='

// Files of hundreds of MiB cross to the console this way: the symbols are written straight into bytes and read
// back as one ASCII string, about ten times faster here than building a binary string for btoa.
export function toBase64(bytes: Uint8Array): string {
  const n = bytes.length;
  const out = new Uint8Array(Math.ceil(n / 3) * 4);
  let o = 0;
  let i = 0;
  for (; i + 2 < n; i += 3) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o++] = BASE64_CODES[v >>> 18];
    out[o++] = BASE64_CODES[(v >>> 12) & 63];
    out[o++] = BASE64_CODES[(v >>> 6) & 63];
    out[o++] = BASE64_CODES[v & 63];
  }
  if (i < n) {
    const two = i + 1 < n;
    const v = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
    out[o++] = BASE64_CODES[v >>> 18];
    out[o++] = BASE64_CODES[(v >>> 12) & 63];
    out[o++] = two ? BASE64_CODES[(v >>> 6) & 63] : PAD;
    out[o++] = PAD;
  }
  return new TextDecoder().decode(out);
}

export function fromBase64(b64: string): Uint8Array<ArrayBuffer> {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i += 1) out[i] = bin.charCodeAt(i);
  return out;
}

function typeName(body: unknown): string {
  const ctor = (body as { constructor?: { name?: string } })?.constructor?.name;
  return ctor || typeof body;
}

function requestHead(url: string, init: ProxyInit): { request: RelayRequest; headers: Record<string, string> } {
  const { baseUrl, path } = splitUrl(url);
  const headers = collectHeaders(init.headers);
  const request: RelayRequest = {
    baseUrl,
    method: (init.method || 'GET').toUpperCase(),
    path,
    json: null,
    form: null,
    text: null,
    timeoutMs: init.timeoutMs ?? null,
    headers: null,
  };
  return { request, headers };
}

function withHeaders(request: RelayRequest, headers: Record<string, string>): RelayRequest {
  if (request.text !== null && !hasHeader(headers, 'content-type')) headers['Content-Type'] = 'text/plain;charset=UTF-8';
  request.headers = Object.keys(headers).length ? headers : null;
  return request;
}

// The relay's request record of fetch arguments whose body needs no reading (none, text, URL parameters), built
// at once; null for form data, whose files are read first. Throws what `relayRequest` rejects with.
function plainRelayRequest(url: string, init: ProxyInit): RelayRequest | null {
  const body = init.body;
  if (typeof FormData !== 'undefined' && body instanceof FormData) return null;
  const { request, headers } = requestHead(url, init);
  if (body === undefined || body === null) {
    // no body
  } else if (typeof body === 'string') {
    try {
      request.json = JSON.parse(body);
    } catch {
      request.text = body;
    }
  } else if (typeof URLSearchParams !== 'undefined' && body instanceof URLSearchParams) {
    request.text = body.toString();
  } else {
    throw new Error('proxy_http 不支持的请求体类型: ' + typeName(body));
  }
  return withHeaders(request, headers);
}

// Builds the relay's request record from fetch arguments (no network).
export async function relayRequest(url: string, init: ProxyInit = {}): Promise<RelayRequest> {
  const plain = plainRelayRequest(url, init);
  if (plain) return plain;
  const { request, headers } = requestHead(url, init);
  const fields: { name: string; value: string }[] = [];
  const files: RelayFile[] = [];
  for (const [name, value] of (init.body as FormData).entries()) {
    if (typeof value === 'string') fields.push({ name, value });
    else
      files.push({
        fieldName: name,
        filename: (value as File).name ?? 'blob',
        contentType: value.type || 'application/octet-stream',
        dataB64: toBase64(new Uint8Array(await value.arrayBuffer())),
      });
  }
  request.form = { fields, files };
  dropHeader(headers, 'content-type');
  return withHeaders(request, headers);
}

const NULL_BODY_STATUS = new Set([101, 103, 204, 205, 304]);

function relayBytes(reply: RelayReply): Uint8Array {
  return reply.bytesB64 ? fromBase64(reply.bytesB64) : new TextEncoder().encode(reply.text ?? '');
}

// Every caller gets a Response of its own: a body can be read only once.
export function relayResponse(reply: RelayReply): Response {
  const body = relayBytes(reply);
  return new Response(NULL_BODY_STATUS.has(reply.status) ? null : (body as unknown as BodyInit), {
    status: reply.status,
    headers: { 'Content-Type': reply.contentType || 'application/octet-stream' },
  });
}

export interface RelayText {
  status: number;
  text: string;
}

const BOM = '\uFEFF';

// The body as `Response.text()` would read it, without building a Response: a reply that arrived as text is
// already decoded (only a leading byte-order mark is dropped, as the UTF-8 decoder does); bytes are decoded
// the same way. Box clients poll lists many times a second, and the Response round trip (encode, stream,
// decode) cost more than the list's own parse.
export function relayText(reply: RelayReply): RelayText {
  if (NULL_BODY_STATUS.has(reply.status)) {
    if (reply.bytesB64) fromBase64(reply.bytesB64); // a malformed body fails here as it would in relayResponse
    return { status: reply.status, text: '' };
  }
  if (reply.bytesB64) return { status: reply.status, text: new TextDecoder().decode(fromBase64(reply.bytesB64)) };
  const text = reply.text ?? '';
  return { status: reply.status, text: text.startsWith(BOM) ? text.slice(1) : text };
}

const inFlight = new Map<string, Promise<RelayReply>>();

const transportFailure = (e: unknown): never => {
  throw new BoxTransportError(transportText(e), e);
};

function relay(request: RelayRequest): Promise<RelayReply> {
  try {
    return invoke<RelayReply>('proxy_http', { request }).then(undefined, transportFailure);
  } catch (e) {
    return Promise.reject(new BoxTransportError(transportText(e), e));
  }
}

// One relay call; identical GETs without body in flight share it. Lists are polled many times a second, so a
// request that needs no file read is built and sent at once, and a shared call is handed out as it is: the
// entry leaves the table before any caller resumes, since its removal was the first to wait on the call.
function sharedRelay(url: string, init: ProxyInit): Promise<RelayReply> {
  let request: RelayRequest | null;
  try {
    request = plainRelayRequest(url, init);
  } catch (e) {
    return Promise.reject(e);
  }
  if (!request) return relayRequest(url, init).then(relay);
  if (request.method !== 'GET' || init.body != null) return relay(request);
  const key = 'GET ' + url + ' ' + (request.timeoutMs ?? '');
  let pending = inFlight.get(key);
  if (!pending) {
    pending = relay(request);
    inFlight.set(key, pending);
    const forget = () => {
      inFlight.delete(key);
    };
    pending.then(forget, forget);
  }
  return pending;
}

export async function proxyFetch(url: string, init: ProxyInit = {}): Promise<Response> {
  if (!isDesktop()) return browserFetch(url, init);
  return relayResponse(await sharedRelay(url, init));
}

// Status and body text of a request through the console's relay, for callers that only read the text.
export function relayFetchText(url: string, init: ProxyInit = {}): Promise<RelayText> {
  return sharedRelay(url, init).then(relayText);
}

function browserFetch(url: string, init: ProxyInit): Promise<Response> {
  const { timeoutMs, ...rest } = init;
  if (timeoutMs == null) return fetch(url, rest);
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), Math.max(1, timeoutMs));
  return fetch(url, { ...rest, signal: abort.signal }).finally(() => clearTimeout(timer));
}
