// The devices page's own work for a wall of 200 cards (10 boxes × 20 instances, all in scope), run by hand:
//   cd console/ui && npx vitest bench --run bench/wall.bench.ts
// The relay is stood in for by answers prepared in memory and the page is drawn in the test DOM, so this measures
// the page's main-thread work only: the cards built from the host groups, and the page mounted until all 200
// cards are in the document. The first-paint and frame-gap goals are measured in the real console.
import { bench, describe } from 'vitest';
import { createApp, nextTick } from 'vue';
import ElementPlus from 'element-plus';
import { createPinia, setActivePinia } from 'pinia';
import { i18n } from '../src/locales';
import { installShell } from '../src/test/fakeShell';
import { useCloudStore } from '../src/store/modules/cloud';
import { buildCards } from '../src/views/cloud/devices/wall/cards';
import DevicesPage from '../src/views/cloud/devices/index.vue';

const BOXES = 10;
const PER_BOX = 20;
const hosts = Array.from({ length: BOXES }, (_, i) => ({ id: `hw${i}`, name: `b${i}`, ip: `127.0.1.${i + 2}`, port: 8000 }));
const list = (box: number) =>
  Array.from({ length: PER_BOX }, (_, i) => ({
    id: `c${box}-${i}`,
    name: `box${box}_slot${i + 1}`,
    indexNum: i + 1,
    status: 'running',
    androidType: 'V3',
    portBindings: { '5555/tcp': [{ HostPort: String(30000 + 100 * i) }], '9082/tcp': [{ HostPort: String(30001 + 100 * i) }] },
    started: '2026-12-01 10:00:00',
  }));
const replies = new Map(hosts.map((h, i) => [`http://${h.ip}:8000`, JSON.stringify({ code: 200, data: { list: list(i) } })]));
const scope = hosts.flatMap((h) => Array.from({ length: PER_BOX }, (_, i) => `${h.id}#${i + 1}`));

installShell(async (cmd, args) => {
  if (cmd === 'list_hosts') return hosts;
  if (cmd !== 'proxy_http') return [];
  const r = args.request as { baseUrl: string; path: string };
  if (r.path.startsWith('/task=snap')) return { status: 200, contentType: 'image/jpeg', bytesB64: btoa('\xff\xd8jpeg') };
  return { status: 200, contentType: 'application/json', text: replies.get(r.baseUrl) ?? '{"code":200,"data":{"list":[]}}' };
});
URL.createObjectURL = () => 'blob:pic';
URL.revokeObjectURL = () => {};

describe(`${BOXES * PER_BOX} cards`, async () => {
  setActivePinia(createPinia());
  const cloud = useCloudStore();
  await cloud.loadHosts();
  await cloud.refreshSidebar();
  bench('cards from host groups', () => {
    buildCards(scope, cloud.hostGroups, 'auto');
  });

  bench('page mounted to all cards in the document', async () => {
    localStorage.setItem('vornale-onboarding', JSON.stringify({ done: true }));
    localStorage.setItem('cloud-device-scope', JSON.stringify({ v: 1, slots: scope }));
    const host = document.createElement('div');
    document.body.appendChild(host);
    const pinia = createPinia();
    const app = createApp(DevicesPage).use(pinia).use(i18n).use(ElementPlus);
    app.mount(host);
    while (host.querySelectorAll('[data-slot-key]').length < BOXES * PER_BOX) {
      await new Promise((r) => setTimeout(r, 0));
      await nextTick();
    }
    (useCloudStore(pinia) as ReturnType<typeof useCloudStore>).stopPolling();
    app.unmount();
    host.remove();
  }, { iterations: 3, time: 0, warmupIterations: 0, warmupTime: 0 });
});
