// The box monitor: probes every configured box once a minute (and on return to a visible page), keeping the
// health records that pages read, without sending anything for a box that answered recently.
import { defineStore } from 'pinia';
import { watch } from 'vue';
import { boxApi } from '../../api/box/boxApi';
import { now, realSpan } from '../../api/box/clock';
import { healthOf, healthRecords, markBoxFailure, markBoxOnline, pruneHealth, stepBackoff, type BoxHealth } from '../../api/box/health';
import type { HostConfig } from '../../api/box/types';
import { useCloudStore } from './cloud';

const PROBE_EVERY_MS = 60000;
const FRESH_MS = 60000;

export const useBoxStatusStore = defineStore('boxStatus', () => {
  const cloud = useCloudStore();
  const pending = new Map<string, Promise<boolean>>();
  let timer: ReturnType<typeof setInterval> | null = null;
  let stopWatch: (() => void) | null = null;
  let running = false;

  const isFresh = (rec: BoxHealth | undefined) => !!rec && rec.checkedAt > 0 && now() - rec.checkedAt < FRESH_MS;

  function probeNow(host: HostConfig, force = false): Promise<boolean> {
    const joined = pending.get(host.id);
    if (joined) return joined;
    const rec = healthRecords.get(host.id);
    if (!force && rec && rec.status !== 'offline' && rec.successAt > 0 && now() - rec.successAt < FRESH_MS) {
      return Promise.resolve(true);
    }
    const run = (async () => {
      healthOf(host.id).checking = true;
      try {
        let result: { reachable: boolean; latencyMs?: number; error?: string };
        try {
          result = await boxApi.probeHost(host, 3000);
        } catch (e) {
          result = { reachable: false, error: e instanceof Error ? e.message : String(e) };
        }
        if (result.reachable) {
          markBoxOnline(host.id, result.latencyMs);
          return true;
        }
        const text = result.error || '连接失败';
        markBoxFailure(host.id, text, true);
        stepBackoff(host.id, text);
        return false;
      } finally {
        const r = healthRecords.get(host.id);
        if (r) r.checking = false;
        pending.delete(host.id);
      }
    })();
    pending.set(host.id, run);
    return run;
  }

  const probeAll = () => Promise.all(cloud.hosts.map((h) => probeNow(h)));

  function onVisibility() {
    if (document.visibilityState !== 'visible') return;
    for (const h of cloud.hosts) if (!isFresh(healthRecords.get(h.id))) void probeNow(h);
  }

  async function start() {
    if (running) return;
    running = true;
    if (!cloud.hosts.length) await cloud.loadHosts().catch(() => undefined);
    stopWatch = watch(
      () => cloud.hosts.map((h) => h.id).join('\n'),
      () => {
        pruneHealth(cloud.hosts.map((h) => h.id));
        void probeAll();
      },
    );
    void probeAll();
    timer = setInterval(() => void probeAll(), realSpan(PROBE_EVERY_MS));
    document.addEventListener('visibilitychange', onVisibility);
  }

  function stop() {
    if (timer) clearInterval(timer);
    timer = null;
    stopWatch?.();
    stopWatch = null;
    document.removeEventListener('visibilitychange', onVisibility);
    running = false;
  }

  async function ensureUsable(host: HostConfig): Promise<boolean> {
    const rec = healthRecords.get(host.id);
    if (rec?.status === 'online') {
      if (now() - rec.checkedAt >= FRESH_MS) void probeNow(host, true);
      return true;
    }
    if (rec?.status === 'offline' && isFresh(rec)) return false;
    return probeNow(host);
  }

  const isFreshOffline = (hostId: string) => {
    const rec = healthRecords.get(hostId);
    return rec?.status === 'offline' && isFresh(rec);
  };
  const statusOf = (hostId: string) => healthRecords.get(hostId)?.status ?? 'unknown';
  const snapshotOf = (hostId: string) => healthRecords.get(hostId) ?? null;
  const isChecking = (hostId: string) => !!healthRecords.get(hostId)?.checking;

  return { records: healthRecords, start, stop, probeNow, ensureUsable, isFreshOffline, statusOf, snapshotOf, isChecking };
});
