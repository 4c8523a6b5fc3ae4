// Console error strings and the page-side errors made from them.

export class LoginLockedError extends Error {
  readonly seconds: number;
  constructor(seconds: number, message: string) {
    super(message);
    this.name = 'LoginLockedError';
    this.seconds = seconds;
  }
}

export class BoxTransportError extends Error {
  readonly boxTransport = true;
  constructor(message: string, cause: unknown) {
    super(message);
    this.name = 'BoxTransportError';
    (this as { cause?: unknown }).cause = cause;
  }
}

// Anything thrown becomes an Error (the console rejects with plain texts).
export function normalizeError(e: unknown): Error {
  if (e instanceof Error) return e;
  return new Error(typeof e === 'string' ? e : String(e));
}

export const errorMessage = (e: unknown): string => normalizeError(e).message;

// "LOCKED|<seconds>|<message>": the seconds are the leading digits of the second field.
export function parseLocked(text: string): LoginLockedError | null {
  if (typeof text !== 'string' || !text.startsWith('LOCKED|')) return null;
  const fields = text.split('|');
  const digits = /^\d+/.exec(fields[1] ?? '');
  if (!digits) return null;
  const seconds = Number(digits[0]);
  if (!(seconds > 0)) return null;
  return new LoginLockedError(seconds, fields.slice(2).join('|'));
}

export function lockedError(e: unknown): LoginLockedError | null {
  if (e instanceof LoginLockedError) return e;
  return parseLocked(errorMessage(e));
}

export interface CodedError {
  code: string | null;
  message: string;
}

export function parseCoded(text: string): CodedError {
  const m = /^([A-Z][A-Z0-9_]{2,})\|([\s\S]*)$/.exec(text);
  if (!m) return { code: null, message: text };
  return { code: m[1], message: m[2].trim() };
}

export function isBootingError(e: unknown): boolean {
  const { code, message } = parseCoded(errorMessage(e));
  return code === 'ERR_DEVICE_STARTING' || message.startsWith('云机正在启动');
}

export function parseQlm(text: string): { code: string; message: string } | null {
  if (!text.startsWith('QLM|')) return null;
  const rest = text.slice(4);
  const bar = rest.indexOf('|');
  if (bar < 0) return { code: rest, message: '' };
  return { code: rest.slice(0, bar), message: rest.slice(bar + 1) };
}

// What a page shows of a console error.
export function displayText(text: string): string {
  if (text.startsWith('AUTH_EXPIRED|')) return text.slice(13);
  if (text.startsWith('LOCKED|')) return text.split('|').slice(2).join('|');
  const qlm = parseQlm(text);
  if (qlm && qlm.message) return qlm.message;
  return text;
}

export type Lang = 'zh' | 'en';

// At most two units: 2天3小时 / 2d 3h, 1小时2分 / 1h 2m, 2分钟 / 2m, 5秒 / 5s.
export function durationText(seconds: unknown, lang: Lang): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return '';
  const s = Math.floor(seconds);
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  const zh = lang === 'zh';
  if (d > 0) return h > 0 ? (zh ? `${d}天${h}小时` : `${d}d ${h}h`) : zh ? `${d}天` : `${d}d`;
  if (h > 0) return m > 0 ? (zh ? `${h}小时${m}分` : `${h}h ${m}m`) : zh ? `${h}小时` : `${h}h`;
  if (m > 0) return sec > 0 ? (zh ? `${m}分${sec}秒` : `${m}m ${sec}s`) : zh ? `${m}分钟` : `${m}m`;
  return zh ? `${sec}秒` : `${sec}s`;
}

export const BOX_UNREACHABLE_TEXT = '盒子连接失败，请检查电源与网络后重试';

const TRANSPORT_FAILURE =
  /error sending request|request failed|read body failed|failed to fetch|networkerror|load failed|network request failed|\bconnect\S*\s+(refused|reset|closed|error|timed out|timeout|time out)|econnrefused|econnreset|epipe|broken pipe|timeout|timed out|time out|abort|dns error|no route to host|network is unreachable|unreachable|os error \d+|tls handshake/i;

// The message of a failed relay call as the user reads it.
export function transportText(e: unknown): string {
  const message = errorMessage(e).trim();
  if (!message || TRANSPORT_FAILURE.test(message)) return BOX_UNREACHABLE_TEXT;
  return message;
}
