// Where a restore goes: its route by the package's source and generation, the box's own download address for
// an import by URL, the slot cells of the restore dialog with their default choice, and when a failed restore
// may fall back on uploading the package from the computer.
import type { Generation } from './packages';

export type RestoreRoute = 'upload' | 'import-local' | 'import-by-url';

export function plannedRoute(location: 'local' | 'box', generation: Generation): RestoreRoute {
  if (location === 'local') return 'upload';
  return generation === 'v3' ? 'import-local' : 'import-by-url';
}

export const selfDownloadUrl = (boxPort: number, packageName: string): string =>
  `http://127.0.0.1:${boxPort}/backup/download?name=${encodeURIComponent(packageName)}&delete=false`;

const FETCH_FAILURE = /下载备份文件失败|下载文件失败|连接失败|connect|connection|timeout|timed out|ECONNREFUSED/i;

export type FailureOutcome = 'fail' | 'needs-upload' | 'upload';

// A box that could not fetch its own package may be given it by upload instead. Once the box reported that
// it extracts, restores or starts, it has the package: sending it again would make a second instance.
export function failureOutcome(route: RestoreRoute, errorText: string, boxBegan: boolean, hasLocalPath: boolean): FailureOutcome {
  if (route === 'upload' || boxBegan || !FETCH_FAILURE.test(errorText)) return 'fail';
  return hasLocalPath ? 'upload' : 'needs-upload';
}

export interface SlotPhone {
  name: string;
  indexNum: number;
  status: string;
}

export interface SlotCell {
  index: number;
  state: 'running' | 'standby' | 'empty';
  stoppedCount: number;
  runningName: string | null;
  issue: 'none' | 'expired' | null;
}

export function slotCells(phones: SlotPhone[], slotTotal: number, issues: { slot: number; kind: 'none' | 'expired' }[]): SlotCell[] {
  const cells: SlotCell[] = [];
  for (let index = 1; index <= slotTotal; index++) {
    const inSlot = phones.filter((p) => Number(p.indexNum) === index);
    const running = inSlot.filter((p) => p.status === 'running');
    cells.push({
      index,
      state: running.length ? 'running' : inSlot.length ? 'standby' : 'empty',
      stoppedCount: inSlot.length - running.length,
      runningName: running[0]?.name ?? null,
      issue: issues.find((i) => i.slot === index)?.kind ?? null,
    });
  }
  return cells;
}

// The first empty slot without an issue, else the first standby one without an issue.
export function defaultSlot(cells: SlotCell[]): number | null {
  const pick = (state: SlotCell['state']) => cells.find((c) => c.state === state && !c.issue)?.index ?? null;
  return pick('empty') ?? pick('standby');
}

// The chosen slots' notes under the grid: slots without a usable seat, slots holding stopped instances, and
// the running instances ("坑位 <n> · <name>") a restore would meet.
export function chosenSlotNotes(chosen: number[], cells: SlotCell[]): { noAuth: number[]; standby: number[]; running: string[] } {
  const picked = [...chosen].sort((a, b) => a - b).map((n) => cells.find((c) => c.index === n)).filter((c): c is SlotCell => !!c);
  return {
    noAuth: picked.filter((c) => c.issue).map((c) => c.index),
    standby: picked.filter((c) => c.state === 'standby').map((c) => c.index),
    running: picked.filter((c) => c.state === 'running').map((c) => `坑位 ${c.index} · ${c.runningName}`),
  };
}
