// Member-session command calls: an expired session ends the sign-in, a locked sign-in becomes LoginLockedError.
import { AUTH_EXPIRED_EVENT } from '../config';
import { invoke } from './desktop';
import { errorMessage, parseLocked } from './errors';

let generation = 0;

export const memberGeneration = (): number => generation;

// Raised after every successful sign-in and registration: expiry answers to older calls are then stale.
export function bumpMemberGeneration(): void {
  generation += 1;
}

export async function memberInvoke<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
  const started = generation;
  try {
    return await invoke<T>(cmd, args);
  } catch (e) {
    const text = errorMessage(e);
    if (text.startsWith('AUTH_EXPIRED') && started === generation) window.dispatchEvent(new Event(AUTH_EXPIRED_EVENT));
    const locked = parseLocked(text);
    if (locked) throw locked;
    throw e;
  }
}
