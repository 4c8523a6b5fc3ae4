// The task center's saves with 500 tasks of 24 rows when one row changes, run by hand:
//   cd console/ui && npx vitest bench --run bench/taskHistory.bench.ts
// "patched row → saved" patches one row and flushes (only the changed snapshot goes out); "direct save" sends
// every snapshot in one task_history_save, as a store without change tracking would. The console is stood in
// for in memory, so the time is the page's own work; the bytes sent per save are printed once.
import { bench, describe } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { installShell } from '../src/test/fakeShell';
import { useTaskCenterStore } from '../src/store/modules/tasks/taskCenter';
import { snapshotOf } from '../src/store/modules/tasks/taskRecords';
import { saveHistory } from '../src/store/modules/tasks/taskHistory';

const sent = { bytes: 0, calls: 0 };
installShell(async (cmd, args) => {
  if (cmd === 'task_history_save') {
    sent.calls += 1;
    sent.bytes += JSON.stringify(args.tasks).length;
    return null;
  }
  if (cmd === 'task_history_list') return { items: [], total: 0, unread: 0 };
  return null;
});
setActivePinia(createPinia());
const store = useTaskCenterStore();
await store.initializeHistory('account:bench');
for (let t = 0; t < 500; t++)
  store.createTask('delete-cloud', {
    title: `删除云机 ×24 #${t}`,
    rows: Array.from({ length: 24 }, (_, i) => ({ key: `r${i}`, label: `box${t}_slot${i}`, sub: `slot ${i}`, status: 'queued' as const, percent: 0 })),
  });
await store.flushHistory();
const ids = store.tasks.map((t) => t.id);
let n = 0;
let direct = 0;

function report(label: string, before: { bytes: number; calls: number }) {
  console.log(`${label}: ${sent.calls - before.calls} call(s), ${sent.bytes - before.bytes} bytes`);
}

describe('task history saves (500 tasks × 24 rows)', () => {
  bench('patched row → saved', async () => {
    const before = { ...sent };
    n += 1;
    store.patchRow(ids[n % ids.length], 'r3', { stage: `step ${n}`, percent: n % 100 });
    await store.flushHistory();
    if (n === 1) report('patched row', before);
  });

  bench('direct save of every snapshot', async () => {
    const before = { ...sent };
    await saveHistory('account:bench', store.tasks.map(snapshotOf));
    if (direct++ === 0) report('direct save', before);
  });
});
