// Log lines of the loops: the local time as HH:MM:SS, a blank, the text; the oldest dropped past a limit.
import { loopClock } from '../../../api/box/loopClock';

const two = (n: number) => String(n).padStart(2, '0');

export function stamp(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function pushLog(logs: string[], text: string, limit: number): void {
  logs.push(`${stamp(loopClock().now())} ${text}`);
  if (logs.length > limit) logs.splice(0, logs.length - limit);
}
