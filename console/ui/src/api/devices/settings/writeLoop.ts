// Writes to targets one after another (a failed target does not stop the others) and tells the outcome: one
// target its own text or "<name>：<message>", several the counts.
import { errorMessage } from '../../errors';

export interface WriteOutcome {
  ok: number;
  failed: number;
  lastText: string;
  lastError: string;
}

export async function writeOneByOne<T extends { name: string }>(targets: readonly T[], write: (t: T) => Promise<string>): Promise<WriteOutcome> {
  const r: WriteOutcome = { ok: 0, failed: 0, lastText: '', lastError: '' };
  for (const t of targets) {
    try {
      r.lastText = await write(t);
      r.ok += 1;
    } catch (e) {
      r.failed += 1;
      r.lastError = `${t.name}：${errorMessage(e) || '写入失败'}`;
    }
  }
  return r;
}

// The message to show and whether the dialog may close: a failed single write keeps it open.
export function writeVerdict(r: WriteOutcome, single: (text: string) => string, allOk: string): { level: 'success' | 'warning' | 'error'; text: string; close: boolean } {
  if (r.ok + r.failed === 1) return r.failed ? { level: 'error', text: r.lastError, close: false } : { level: 'success', text: single(r.lastText), close: true };
  return r.failed ? { level: 'warning', text: `完成 ${r.ok} 台，失败 ${r.failed} 台`, close: true } : { level: 'success', text: allOk, close: true };
}
