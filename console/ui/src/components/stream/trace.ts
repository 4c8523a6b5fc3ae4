// Timing marks of viewers and windows, written to the console's stream trace log (fire and forget).
import { invoke, isDesktop } from '../../api/desktop';

const firstMark = new Map<string, number>();

function write(key: string, mark: string, ms: number, info?: string | null): void {
  if (!isDesktop()) return;
  invoke('stream_trace_mark', { key, mark, ms, ts: Date.now(), info: info ?? null }).catch(() => {});
}

export function traceBegin(key: string): void {
  firstMark.set(key, performance.now());
  write(key, 'fe_begin', 0);
}

export function traceMark(key: string, mark: string, info?: string | null): void {
  let first = firstMark.get(key);
  if (first === undefined) {
    first = performance.now();
    firstMark.set(key, first);
  }
  write(key, mark, Math.round(performance.now() - first), info);
}

export const traceForget = (key: string): void => {
  firstMark.delete(key);
};

// name=value pairs joined by ";".
export const traceInfo = (pairs: [string, unknown][]): string => pairs.map(([k, v]) => `${k}=${v}`).join(';');
