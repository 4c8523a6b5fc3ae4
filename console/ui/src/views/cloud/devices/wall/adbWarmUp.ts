// adb connects the wall's running instances ahead of the live preview, so that switching it on finds them
// connected and each tile's session skips its own probe and connect. The sidebar lists box after box: each target
// is warmed once, when it first shows up, not only those of the first listing.
export interface AdbWarmUp {
  // Called with each new instance listing: the "ip:port" adb targets of its running instances.
  note(targets: string[]): Promise<void>;
}

export function adbWarmUp(warm: (targets: string[]) => Promise<unknown>): AdbWarmUp {
  const done = new Set<string>();
  const inFlight = new Set<string>();
  return {
    async note(targets) {
      const fresh = [...new Set(targets)].filter((t) => t && !done.has(t) && !inFlight.has(t));
      if (!fresh.length) return;
      fresh.forEach((t) => inFlight.add(t));
      try {
        await warm(fresh);
        fresh.forEach((t) => done.add(t));
      } catch {
        // the next change of the instance lists tries them again
      } finally {
        fresh.forEach((t) => inFlight.delete(t));
      }
    },
  };
}
