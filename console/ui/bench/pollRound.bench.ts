// One poll round of the box store (the active box and every box's list), run by hand:
//   cd console/ui && npx vitest bench --run bench/pollRound.bench.ts
// The console's relay is stood in for by answers prepared in memory, so the time measured is the page's own
// main-thread work: relay requests built, replies parsed, host groups rebuilt. It also prints the relay calls
// per round (goal: one per box) and how many times `hostGroups` was rebuilt.
import { bench, describe } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { watch } from 'vue';
import { useCloudStore } from '../src/store/modules/cloud';
import { installShell } from '../src/test/fakeShell';

function instances(box: number) {
  return Array.from({ length: 24 }, (_, i) => ({
    id: `c${box}-${i}`,
    name: `box${box}_slot${i + 1}`,
    indexNum: i + 1,
    status: i % 3 ? 'running' : 'exited',
    androidType: 'V3',
    portBindings: { '5555/tcp': [{ HostPort: String(30000 + 100 * i) }], '9082/tcp': [{ HostPort: String(30001 + 100 * i) }] },
    doboxWidth: '720',
    doboxHeight: '1280',
    created: '2026-12-01 10:00:00',
    started: '2026-12-01 10:00:00',
  }));
}

async function fleet(boxes: number) {
  const hosts = Array.from({ length: boxes }, (_, i) => ({ id: `hw${i}`, name: `b${i}`, ip: `127.0.1.${i + 2}`, port: 8000, deviceId: `hw${i}` }));
  const replies = new Map(hosts.map((h, i) => [`http://${h.ip}:8000`, JSON.stringify({ code: 200, data: { list: instances(i), count: 24 } })]));
  const counter = { relay: 0 };
  installShell(async (cmd, args) => {
    if (cmd === 'list_hosts') return hosts;
    if (cmd !== 'proxy_http') return null;
    counter.relay += 1;
    const r = args.request as { baseUrl: string };
    return { status: 200, contentType: 'application/json', text: replies.get(r.baseUrl) };
  });
  setActivePinia(createPinia());
  const cloud = useCloudStore();
  await cloud.loadHosts();
  let rebuilds = 0;
  watch(() => cloud.hostGroups, () => (rebuilds += 1), { flush: 'sync' });
  return { cloud, counter, rebuilds: () => rebuilds };
}

for (const boxes of [10, 50]) {
  describe(`${boxes} boxes × 24 instances`, async () => {
    const f = await fleet(boxes);
    await f.cloud.refreshAll();
    const relayBefore = f.counter.relay;
    const rebuildsBefore = f.rebuilds();
    await f.cloud.refreshAll();
    console.log(
      `${boxes} boxes: ${f.counter.relay - relayBefore} relay calls per round, ${f.rebuilds() - rebuildsBefore} hostGroups rebuilds per round`,
    );
    bench(`poll round (${boxes} boxes)`, async () => {
      await f.cloud.refreshAll();
    });
  });
}
