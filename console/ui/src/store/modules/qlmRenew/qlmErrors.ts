// Vendor account failures "QLM|<code>|<text>" as the renewal page shows them.
import { errorMessage, parseQlm } from '../../../api/errors';
import { t, te } from '../../../locales';

export const DESKTOP_ONLY_QLM = 'QLM|DESKTOP_ONLY|Quilmark授权功能需要在桌面端使用';

export const qlmCodeOf = (e: unknown): string | null => parseQlm(errorMessage(e))?.code ?? null;

// The text part of a coded failure, or the whole message.
export function errorTextOf(e: unknown): string {
  const message = errorMessage(e);
  const qlm = parseQlm(message);
  return qlm && qlm.message ? qlm.message : message;
}

// The table's text for the code, else the failure's own text, else the whole message.
export function qlmErrorText(e: unknown): string {
  const message = errorMessage(e);
  const qlm = parseQlm(message);
  if (!qlm) return message;
  const key = `renew.error.${qlm.code}`;
  if (qlm.code && te(key)) return t(key);
  return qlm.message || message;
}
