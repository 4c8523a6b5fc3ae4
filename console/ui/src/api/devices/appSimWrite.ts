// Writing a simulated-app list to V2 instances one after another, and what the dialog says afterwards.
import { errorMessage } from '../errors';
import { jitterEntry, trimEntries, type SimEntry } from './appSimRules';
import type { Random } from '../../utils/randomSource';

export interface SimWriteTarget {
  name: string;
}

export interface SimWriteOutcome {
  level: 'success' | 'warning' | 'error';
  text: string;
  // Only a list that reached every target becomes the stored last list.
  store: boolean;
  // A failed single-target write keeps the dialog open so the user can read and retry.
  close: boolean;
}

export async function writeSimApps<T extends SimWriteTarget>(
  targets: T[],
  entries: SimEntry[],
  perTarget: boolean,
  write: (t: T, list: SimEntry[]) => Promise<string>,
  rng?: Random,
): Promise<SimWriteOutcome> {
  const base = trimEntries(entries);
  const jitter = perTarget && targets.length > 1;
  let ok = 0;
  let lastText = '';
  let firstFail = '';
  for (const t of targets) {
    try {
      lastText = await write(t, jitter ? base.map((e) => jitterEntry(e, rng)) : base);
      ok += 1;
    } catch (e) {
      firstFail ||= `${t.name}：${errorMessage(e)}`;
    }
  }
  const failed = targets.length - ok;
  if (targets.length === 1) {
    return ok ? { level: 'success', text: lastText, store: true, close: true } : { level: 'error', text: firstFail, store: false, close: false };
  }
  const tail = jitter ? '，各台版本已小幅抖动' : '';
  return failed
    ? { level: 'warning', text: `完成 ${ok} 台，失败 ${failed} 台${tail}`, store: false, close: true }
    : { level: 'success', text: `${ok} 台云机全部写入成功${tail}`, store: true, close: true };
}
