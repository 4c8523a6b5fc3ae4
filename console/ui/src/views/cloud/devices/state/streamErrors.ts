// Which `stream-error` events the devices page warns about: not for an instance it started, stopped or restarted
// in the last 10 s, not for errors that heal by themselves or that mean a booting instance.
import { now } from '../../../../api/box/clock';
import type { Instance } from '../../../../api/devices/instance';
import { isRunning } from '../../../../api/devices/instance';
import { isDeviceStarting, isRecoverableStreamError, splitErrorCode } from '../../../../components/stream/group';

const RECENT_MS = 10000;
const touched = new Map<string, number>();

export const notePowerAction = (name: string): void => void touched.set(name, now());

const recentlyTouched = (name: string): boolean => {
  const t = touched.get(name);
  return t !== undefined && now() - t < RECENT_MS;
};

export function streamWarning(device: string, message: string, inst: Instance | null): string | null {
  if (!inst || !isRunning(inst) || recentlyTouched(inst.name)) return null;
  const [, text] = splitErrorCode(message);
  if (isDeviceStarting(message) || isRecoverableStreamError(text)) return null;
  return `投屏会话异常 (${device}): ${text.slice(0, 200)}`;
}
