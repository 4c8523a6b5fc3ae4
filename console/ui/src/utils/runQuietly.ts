// Runs a task and swallows whatever it throws or rejects with: used for work whose owner reports its own errors.
export function runQuietly(task: (() => unknown) | null | undefined): void {
  if (!task) return;
  try {
    void Promise.resolve(task()).catch(() => undefined);
  } catch {
    // swallowed
  }
}
