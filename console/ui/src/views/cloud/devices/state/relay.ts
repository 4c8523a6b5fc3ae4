// The page's one start of the local viewer relay: the first caller starts it, later callers share the answer;
// a failure lets the next caller try again.
import { invoke } from '../../../../api/desktop';

export function relayStarter(): () => Promise<number> {
  let pending: Promise<number> | null = null;
  return () => {
    if (!pending) {
      pending = invoke<{ port: number }>('stream_relay_start').then((r) => r.port);
      pending.catch(() => (pending = null));
    }
    return pending;
  };
}
