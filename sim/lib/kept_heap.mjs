// The environment for the simulator's long-running helper processes (a box's adb loop, the screen hosts): their
// C heap keeps the memory it frees rather than handing it back to the system. Every socket read and every video
// packet lands in a fresh buffer of tens of kilobytes; with the default settings the heap's top is given back
// after each garbage collection and faulted in again page by page, and a page fault here can cost tens of
// microseconds, so a box's loop spent its time in faults while taps waited behind them.
const KEEP = ['glibc.malloc.trim_threshold=1073741824', 'glibc.malloc.mmap_threshold=16777216'];

export function keptHeapEnv(env = process.env) {
  const own = env.GLIBC_TUNABLES ? [env.GLIBC_TUNABLES] : [];
  return { ...env, GLIBC_TUNABLES: [...own, ...KEEP].join(':') };
}
