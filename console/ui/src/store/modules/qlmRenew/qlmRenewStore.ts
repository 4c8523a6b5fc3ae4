// The vendor account and the seats of every configured box: sign-in, seat reports, packages and orders, kept
// for the whole run of the interface while a member is signed in. Nothing here is persisted.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef, watch } from 'vue';
import { invoke, isDesktop } from '../../../api/desktop';
import { boxApi } from '../../../api/box/boxApi';
import type { HostConfig } from '../../../api/box/types';
import { useCloudStore } from '../cloud';
import { useUserStore } from '../user';
import { blockAfterRefusal } from './orderGate';
import { DESKTOP_ONLY_QLM, errorTextOf, qlmCodeOf, qlmErrorText } from './qlmErrors';
import {
  buildBoxRow,
  configuredBoxId,
  DEFAULT_SLOTS,
  modelNameOf,
  slotCountOfModel,
  sumStats,
  targetsOf as targetsOfRows,
  tokenDaysLeft as daysLeftOf,
  type BoxProbe,
  type BoxRow,
  type QlmBoxReport,
  type Seat,
} from './seatRules';

export interface QlmAccount {
  uname: string;
  uid: string;
  spid: string;
  tokenExpireAtMs: number | null;
  score: string | null;
  lastLoginAt: string | null;
  lastSyncAt: string | null;
}

export interface QlmPackage {
  id: string;
  name: string;
  day: string;
  price: string;
  des: string;
  state: string;
  sort: string;
}

export interface QlmOrder {
  oid: string;
  qrcode: string;
  cashPay: string;
  paytype: string;
  seatCount: number;
  hostCount: number;
  packageName: string;
  money: string;
}

export interface QlmOrderStatus {
  id: string;
  state: string;
  price: string;
  utime: string;
  rabbet: string;
  pinfo: string;
}

export const PROBE_TTL_MS = 30 * 60_000;
export const RESYNC_MS = 1_800_000;
export const PROBE_TIMEOUT_MS = 5_000;

function qlmCall<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!isDesktop()) return Promise.reject(new Error(DESKTOP_ONLY_QLM));
  return invoke<T>(cmd, args);
}

export const useQlmRenewStore = defineStore('qlmRenewStore', () => {
  const cloud = useCloudStore();
  const account = ref<QlmAccount | null>(null);
  const hasCredential = ref(false);
  const loadingAccount = ref(false);
  const hostSeats = shallowRef<QlmBoxReport[]>([]);
  const syncing = ref(false);
  const lastSyncAt = ref(0);
  const syncError = ref('');
  const packages = ref<QlmPackage[]>([]);
  const loadingPackages = ref(false);
  const packagesError = ref('');
  const lastOrderAt = ref(0);
  const blockedUntil = ref(0);
  const probes = shallowRef<Record<string, BoxProbe>>({});

  const boxes = computed<BoxRow[]>(() => cloud.hosts.map((h) => buildBoxRow(h, probes.value[h.id], hostSeats.value)));
  const stats = computed(() => sumStats(boxes.value));
  const syncedBoxCount = computed(() => boxes.value.filter((b) => !b.unsynced).length);
  const tokenDaysLeft = computed(() => daysLeftOf(account.value?.tokenExpireAtMs, Date.now()));

  async function loadAccount() {
    loadingAccount.value = true;
    try {
      const r = await qlmCall<{ account: QlmAccount | null; hasCredential: boolean }>('qlm_account_get');
      account.value = r.account ?? null;
      hasCredential.value = !!r.hasCredential;
    } finally {
      loadingAccount.value = false;
    }
  }

  async function login(uname: string, pwd: string, vcode: string | null = null, vkey: string | null = null) {
    const a = await qlmCall<QlmAccount>('qlm_account_login', { uname, pwd, vcode, vkey });
    account.value = a;
    hasCredential.value = true;
    void sync();
    startTimer();
    return a;
  }

  async function clearAccount() {
    await qlmCall('qlm_account_clear');
    forget();
  }

  function forget() {
    stopTimer();
    account.value = null;
    hasCredential.value = false;
    hostSeats.value = [];
    lastSyncAt.value = 0;
  }

  async function refreshScore() {
    try {
      const score = await qlmCall<string>('qlm_account_score');
      if (account.value) account.value = { ...account.value, score };
    } catch {
      // The old score stays.
    }
  }

  const sendVcode = (phone: string) => qlmCall<string>('qlm_send_vcode', { phone });

  async function loadPackages() {
    loadingPackages.value = true;
    try {
      packages.value = await qlmCall<QlmPackage[]>('qlm_packages');
      packagesError.value = '';
    } catch (e) {
      packages.value = [];
      packagesError.value = qlmErrorText(e);
    } finally {
      loadingPackages.value = false;
    }
  }

  async function probe(host: HostConfig, now: number): Promise<BoxProbe> {
    const cached = probes.value[host.id];
    if (cached && now - cached.at < PROBE_TTL_MS) return cached;
    try {
      const info = await boxApi.deviceInfo(host, { timeoutMs: PROBE_TIMEOUT_MS });
      const fresh: BoxProbe = {
        deviceId: configuredBoxId(host) || (typeof info?.deviceId === 'string' ? info.deviceId : ''),
        slotCount: slotCountOfModel(modelNameOf(info as never)),
        at: now,
      };
      probes.value = { ...probes.value, [host.id]: fresh };
      return fresh;
    } catch {
      return { deviceId: configuredBoxId(host), slotCount: DEFAULT_SLOTS, at: now };
    }
  }

  function invalidateProbes(hostId?: string) {
    if (hostId === undefined) probes.value = {};
    else {
      const next = { ...probes.value };
      delete next[hostId];
      probes.value = next;
    }
  }

  let syncSeq = 0;

  async function sync() {
    if (!isDesktop()) {
      syncError.value = 'Quilmark授权功能需要在桌面端使用';
      return;
    }
    if (!cloud.hosts.length) await cloud.loadHosts().catch(() => undefined);
    const hosts = cloud.hosts;
    if (!hosts.length) {
      hostSeats.value = [];
      lastSyncAt.value = Date.now();
      return;
    }
    const seq = ++syncSeq;
    syncing.value = true;
    try {
      const now = Date.now();
      const found = await Promise.all(hosts.map((h) => probe(h, now)));
      if (seq !== syncSeq) return;
      if (!account.value) await loadAccount();
      if (seq !== syncSeq) return;
      const rabbets = [...new Set(found.map((p) => p.deviceId).filter(Boolean))];
      if (!account.value || !rabbets.length) {
        hostSeats.value = [];
        syncError.value = '';
        lastSyncAt.value = Date.now();
        return;
      }
      const reports = await qlmCall<QlmBoxReport[]>('qlm_seats_refresh', { rabbets });
      if (seq !== syncSeq) return;
      hostSeats.value = reports;
      syncError.value = '';
      lastSyncAt.value = Date.now();
    } catch (e) {
      if (seq === syncSeq) syncError.value = qlmErrorText(e);
    } finally {
      if (seq === syncSeq) syncing.value = false;
    }
  }

  const targetsOf = (keys: Iterable<string>) => targetsOfRows(keys, boxes.value);

  async function createOrder(keys: Iterable<string>, packageId: string): Promise<QlmOrder> {
    if (!isDesktop()) throw new Error(DESKTOP_ONLY_QLM);
    const { targets } = targetsOf(keys);
    if (!targets.length) throw new Error('QLM|NO_SEAT|请先选择要续费的坑位');
    try {
      const order = await qlmCall<QlmOrder>('qlm_order_create', { targets, packageId });
      lastOrderAt.value = Date.now();
      return order;
    } catch (e) {
      const until = blockAfterRefusal(qlmCodeOf(e), Date.now());
      if (until) blockedUntil.value = until;
      throw e;
    }
  }

  const queryOrder = (id: string) => qlmCall<QlmOrderStatus>('qlm_order_query', { id });

  const boxOfHost = (hostId: string): BoxRow | null => boxes.value.find((b) => b.hostId === hostId) ?? null;
  const seatOf = (hostId: string, slot: number): Seat | null => boxOfHost(hostId)?.seats.find((s) => s.slot === slot) ?? null;

  let timer: ReturnType<typeof setInterval> | undefined;
  function startTimer() {
    stopTimer();
    timer = setInterval(() => void sync(), RESYNC_MS);
  }
  function stopTimer() {
    clearInterval(timer);
    timer = undefined;
  }

  let started = false;
  let watchingMember = false;

  async function bootstrap() {
    if (!isDesktop() || started) return;
    started = true;
    if (!watchingMember) {
      watchingMember = true;
      const user = useUserStore();
      watch(
        () => user.isLogin,
        (signedIn) => {
          if (signedIn) return;
          forget();
          probes.value = {};
          started = false;
        },
      );
    }
    await loadAccount();
    await sync();
    if (account.value) startTimer();
  }

  watch(
    () => !!account.value,
    (has) => {
      if (has) void loadPackages();
      else {
        packages.value = [];
        packagesError.value = '';
      }
    },
  );

  watch(
    () => cloud.hosts.map((h) => `${h.id}\u0000${h.deviceId ?? ''}`).join('\u0001'),
    () => {
      if (!started) return;
      invalidateProbes();
      void sync();
    },
  );

  return {
    account,
    hasCredential,
    loadingAccount,
    hostSeats,
    syncing,
    lastSyncAt,
    syncError,
    packages,
    loadingPackages,
    packagesError,
    lastOrderAt,
    blockedUntil,
    probes,
    boxes,
    stats,
    syncedBoxCount,
    tokenDaysLeft,
    loadAccount,
    login,
    clearAccount,
    refreshScore,
    sendVcode,
    loadPackages,
    sync,
    targetsOf,
    createOrder,
    queryOrder,
    invalidateProbes,
    boxOfHost,
    seatOf,
    bootstrap,
    startTimer,
    stopTimer,
    errorTextOf,
  };
});
