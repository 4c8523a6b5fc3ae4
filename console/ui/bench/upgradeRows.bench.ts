// One upgrade task of 60 box rows patched frame by frame, as 60 upgrade streams do, run by hand:
//   cd console/ui && npx vitest bench --run bench/upgradeRows.bench.ts
// The time is the store's own work for one frame (row patch, the record's change tracking, the aggregate).
import { bench, describe } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { installShell } from '../src/test/fakeShell';
import { useTaskCenterStore } from '../src/store/modules/tasks/taskCenter';

installShell(async (cmd) => (cmd === 'task_history_list' ? { items: [], total: 0, unread: 0 } : null));
setActivePinia(createPinia());
const store = useTaskCenterStore();
await store.initializeHistory('account:bench');
for (let t = 0; t < 50; t++) store.createTask('delete-cloud', { title: `t${t}`, rows: Array.from({ length: 24 }, (_, i) => ({ key: `r${i}`, label: `r${i}`, status: 'success' as const, percent: 100 })) });
const task = store.createTask('box-upgrade', {
  title: '升级 SDK ×60',
  rows: Array.from({ length: 60 }, (_, i) => ({ key: `b${i}`, label: `box-${i}`, sub: `127.0.0.${i}:8000`, status: 'running' as const, percent: 0, stage: '读取版本', result: 'SDK 100' })),
});
let n = 0;

describe('upgrade rows (60 boxes)', () => {
  bench('one frame patched into its row', () => {
    n += 1;
    store.patchRow(task.id, `b${n % 60}`, { status: 'running', stage: `升级中 ${n % 99}%`, percent: n % 99 });
  }, { time: 3000 });
});
