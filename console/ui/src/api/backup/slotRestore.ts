// One slot of a restore: the restore routine run with the planned name, a name conflict retried once under a
// free name, and a box that could not fetch its own package given a copy from this computer instead.
import { isNameConflict } from './naming';
import { NeedsUploadError } from './routines';

export interface SlotRestoreSteps<R> {
  // `fromCopy`: restore from the copy `fetchLocalCopy` saved on this computer rather than the planned source.
  attempt: (name: string | undefined, fromCopy: boolean) => Promise<R>;
  // The free name of the package's restore base, marked taken.
  freeName: () => string;
  onRenaming: (name: string) => void;
  // The slot was restored under the free name.
  onRenamed: (name: string) => void;
  // Asks (once per restore) to save the package on this computer; true when a copy is there now.
  fetchLocalCopy: (e: NeedsUploadError) => Promise<boolean>;
}

const messageOf = (e: unknown): string => (e instanceof Error ? e.message : String(e));

export async function restoreOneSlot<R>(steps: SlotRestoreSteps<R>, name: string | undefined, fromCopy = false): Promise<R> {
  let current = name;
  // Every route the slot ends on, the upload of a saved copy too, gets the same retry under a free name.
  const run = async (copy: boolean): Promise<R> => {
    try {
      return await steps.attempt(current, copy);
    } catch (e) {
      if (!isNameConflict(messageOf(e))) throw e;
      current = steps.freeName();
      steps.onRenaming(current);
      return steps.attempt(current, copy);
    }
  };
  let r: R;
  try {
    r = await run(fromCopy);
  } catch (e) {
    if (!(e instanceof NeedsUploadError) || !(await steps.fetchLocalCopy(e))) throw e;
    r = await run(true);
  }
  if (current !== name) steps.onRenamed(current!);
  return r;
}
