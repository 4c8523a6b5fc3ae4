// The console's self-update as the pages see it: the release found by the last check, the download's
// progress, and the updater dialog's visibility. The console does the work (check, signed download, install,
// restart); this store calls it and keeps what the dialog, the settings drawer and the user menu show.
import { defineStore } from 'pinia';
import { computed, ref, watch } from 'vue';
import { createChannel, getVersion, invoke, isDesktop } from '../../api/desktop';
import { errorMessage } from '../../api/errors';
import { DEFAULT_VERSION, MEMBER_BASE } from '../../config';

// The release service shares the member service's base address.
export const RELEASE_BASE = MEMBER_BASE;
export const STARTUP_CHECK_DELAY_MS = 20_000;
export const NEED_RUNTIME_TEXT = '当前环境不支持自动更新（仅打包版可用）';
export const INSTALL_FAILED_TEXT = '安装失败';
// The console's own refusal to install while casting: the update has not started, and why.
export const castingRefusalText = (sessions: number) => `有 ${sessions} 个投屏会话正在进行，请先关闭投屏再更新`;
// How often the open dialog asks the console again while it shows the casting refusal.
export const BUSY_FOLLOW_MS = 500;

export type UpdaterStatus = 'idle' | 'checking' | 'available' | 'upToDate' | 'failed' | 'downloading' | 'installing';

export interface LatestRelease {
  versionName: string;
  versionCode: number | null;
  releaseDate: string | null;
  notes: string | null;
  fileSize: number | null;
  downloadUrl: string | null;
}

interface CheckReply {
  hasUpdate: boolean;
  force: boolean;
  latest: LatestRelease | null;
  skipped: boolean;
  throttled: boolean;
  reason: string | null;
}

interface UpdaterStateReply {
  channel: string;
  skippedVersion: string | null;
  lastCheckAt: number | null;
  installId: string;
}

interface Progress {
  downloaded: number;
  total?: number | null;
  percent?: number | null;
}

// Reasons of a check that had no verdict; a service's own note is not among them.
const FAILED_REASONS = ['network error', 'invalid response', 'missing baseUrl'];
export const isFailureReason = (reason: string | null | undefined): boolean =>
  !!reason && (FAILED_REASONS.includes(reason) || reason.startsWith('http ') || reason.startsWith('client init failed: '));

// "14.3 MB" from 1 MiB up (one decimal), "512 KB" below; nothing for a missing or zero size.
export function formatPackageSize(bytes: number | null | undefined): string {
  if (!bytes || bytes <= 0) return '';
  if (bytes >= 1024 * 1024) return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
  return `${Math.round(bytes / 1024)} KB`;
}

export const useUpdaterStore = defineStore('updater', () => {
  const status = ref<UpdaterStatus>('idle');
  const latest = ref<LatestRelease | null>(null);
  const force = ref(false);
  const skipped = ref(false);
  const percent = ref(0);
  const downloaded = ref(0);
  const total = ref<number | null>(null);
  const message = ref('');
  const dialogVisible = ref(false);
  const lastCheckAt = ref<number | null>(null);
  const channel = ref('stable');
  const streaming = ref(0);
  // Which step the last failure came from: an install that failed is not a failed check.
  const failedStep = ref<'check' | 'install'>('check');
  const version = ref(DEFAULT_VERSION);
  let startupTimer: ReturnType<typeof setTimeout> | null = null;
  let busyTimer: ReturnType<typeof setTimeout> | null = null;

  const hasUpdate = computed(() => ['available', 'downloading', 'installing'].includes(status.value));
  const checking = computed(() => status.value === 'checking');
  const downloading = computed(() => status.value === 'downloading');
  const upToDate = computed(() => status.value === 'upToDate');
  const installFailed = computed(() => status.value === 'failed' && failedStep.value === 'install');

  async function readState() {
    if (!isDesktop()) return;
    try {
      const s = await invoke<UpdaterStateReply>('updater_state');
      channel.value = s.channel || 'stable';
      lastCheckAt.value = s.lastCheckAt ?? null;
    } catch {
      // the settings are only shown
    }
  }

  async function readVersion() {
    if (!isDesktop()) return;
    try {
      version.value = await getVersion();
    } catch {
      // keeps the built-in version
    }
  }

  async function init() {
    await Promise.all([readState(), readVersion()]);
    scheduleStartupCheck();
  }

  function scheduleStartupCheck() {
    if (startupTimer) clearTimeout(startupTimer);
    startupTimer = setTimeout(() => {
      startupTimer = null;
      void check({ silent: true });
    }, STARTUP_CHECK_DELAY_MS);
  }

  // What the store knows of the release; a check that gives no verdict puts it back as it was.
  function remembered() {
    const known = { status: status.value, latest: latest.value, force: force.value, skipped: skipped.value, message: message.value, failedStep: failedStep.value };
    return () => {
      status.value = known.status;
      latest.value = known.latest;
      force.value = known.force;
      skipped.value = known.skipped;
      message.value = known.message;
      failedStep.value = known.failedStep;
    };
  }

  // A silent check (the one at start-up) works in the background: it never shows itself as checking, and what it
  // finds while the dialog is open is dropped, so that the dialog's content changes only through the user. An
  // unforced check that gives no verdict (throttled, or it could not ask) leaves a known release, or a known "up to
  // date", as it was.
  async function check({ silent = false, manual = false }: { silent?: boolean; manual?: boolean } = {}) {
    if (!isDesktop()) {
      if (!manual) return;
      status.value = 'failed';
      message.value = NEED_RUNTIME_TEXT;
      dialogVisible.value = true;
      return;
    }
    if (silent && dialogVisible.value) return;
    const restore = remembered();
    const knowsRelease = latest.value !== null || status.value === 'upToDate';
    const keepsWhatIsKnown = () => !manual && knowsRelease;
    const dropped = () => silent && dialogVisible.value;
    if (!silent) {
      status.value = 'checking';
      failedStep.value = 'check';
      message.value = '';
    }
    try {
      const r = await invoke<CheckReply>('updater_check', { baseUrl: RELEASE_BASE, force: manual });
      const failed = !r.hasUpdate && isFailureReason(r.reason);
      if (dropped()) {
        // the dialog shows what the user asked for
      } else if (!r.hasUpdate && (r.throttled || failed) && keepsWhatIsKnown()) {
        restore();
      } else {
        failedStep.value = 'check';
        message.value = '';
        latest.value = r.latest ?? null;
        force.value = !!r.force;
        skipped.value = !!r.skipped;
        if (!r.hasUpdate) {
          // A check without a verdict shows why instead of "up to date"; a silent one keeps the dialog closed.
          if (failed) {
            status.value = 'failed';
            message.value = r.reason ?? '';
            if (!silent) dialogVisible.value = true;
          } else {
            status.value = r.throttled ? 'idle' : 'upToDate';
            if (!silent && !r.throttled) dialogVisible.value = true;
          }
        } else {
          status.value = 'available';
          if (manual || r.force || !r.skipped) dialogVisible.value = true;
        }
      }
    } catch (e) {
      if (dropped()) {
        // as above
      } else if (keepsWhatIsKnown()) {
        restore();
      } else {
        failedStep.value = 'check';
        status.value = 'failed';
        message.value = errorMessage(e);
        if (!silent) dialogVisible.value = true;
      }
    }
    await readState();
  }

  // The casting refusal is shown in the open dialog while nothing else has replaced it.
  const showsRefusal = () =>
    dialogVisible.value && status.value === 'available' && streaming.value > 0 && message.value === castingRefusalText(streaming.value);

  // While the refusal shows, the console is asked again and again, so that the warning follows the sessions as the
  // user closes them: its number changes with theirs and it goes once none is left, without pressing 立即更新 again.
  function followBusy() {
    if (busyTimer) clearTimeout(busyTimer);
    busyTimer = null;
    if (!showsRefusal()) return;
    busyTimer = setTimeout(async () => {
      busyTimer = null;
      try {
        const busy = await invoke<{ streaming: number }>('updater_busy_state');
        if (showsRefusal()) {
          streaming.value = Math.max(0, busy.streaming);
          message.value = streaming.value > 0 ? castingRefusalText(streaming.value) : '';
        }
      } catch {
        // the next round asks again
      }
      followBusy();
    }, BUSY_FOLLOW_MS);
  }
  watch(dialogVisible, followBusy);

  async function install() {
    if (!isDesktop() || !latest.value) return;
    try {
      const busy = await invoke<{ streaming: number; detail: string }>('updater_busy_state');
      if (busy.streaming > 0) {
        streaming.value = busy.streaming;
        message.value = castingRefusalText(busy.streaming);
        followBusy();
        return;
      }
      streaming.value = 0;
    } catch {
      // a failed busy check does not stop the update
    }
    status.value = 'downloading';
    failedStep.value = 'install';
    percent.value = 0;
    downloaded.value = 0;
    total.value = null;
    message.value = '';
    const onProgress = createChannel<Progress>((p) => {
      downloaded.value = p.downloaded;
      total.value = p.total ?? null;
      percent.value = p.percent ?? 0;
    });
    try {
      const r = await invoke<{ ok: boolean; message: string | null }>('updater_download_and_install', {
        baseUrl: RELEASE_BASE,
        onProgress,
      });
      if (!r.ok) {
        status.value = 'failed';
        message.value = r.message || INSTALL_FAILED_TEXT;
        return;
      }
    } catch (e) {
      status.value = 'failed';
      message.value = errorMessage(e);
      return;
    }
    status.value = 'installing';
    await invoke('updater_restart').catch(() => undefined);
  }

  async function skipCurrent() {
    try {
      await invoke('updater_set_skipped', { version: latest.value?.versionName ?? null });
      skipped.value = true;
    } catch {
      // the dialog closes anyway
    }
    dialogVisible.value = false;
  }

  function openDialog() {
    dialogVisible.value = true;
  }

  function closeDialog() {
    if (downloading.value) return;
    dialogVisible.value = false;
  }

  return {
    status,
    latest,
    force,
    skipped,
    percent,
    downloaded,
    total,
    message,
    dialogVisible,
    lastCheckAt,
    channel,
    streaming,
    version,
    hasUpdate,
    checking,
    downloading,
    upToDate,
    installFailed,
    init,
    check,
    scheduleStartupCheck,
    install,
    skipCurrent,
    openDialog,
    closeDialog,
  };
});
