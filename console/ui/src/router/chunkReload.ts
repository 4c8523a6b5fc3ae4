// A page chunk that fails to load (the interface changed under a running page) reloads the page, at most once
// per 30 s; other navigation failures only show a message.
import { ROUTER_RELOAD_KEY } from '../config';
import { t } from '../locales';

const CHUNK_FAILURES = [
  'failed to fetch dynamically imported module',
  'error loading dynamically imported module',
  'importing a module script failed',
  'unable to preload css',
  'loading chunk',
  'chunkloaderror',
];

export const RELOAD_WINDOW_MS = 30000;

export function isChunkLoadError(e: unknown): boolean {
  const err = e as { message?: unknown; name?: unknown } | null;
  const message = String(err?.message ?? e ?? '').toLowerCase();
  const name = String(err?.name ?? '').toLowerCase();
  return name === 'chunkloaderror' || CHUNK_FAILURES.some((s) => message.includes(s));
}

function lastReload(): number {
  try {
    return Number(sessionStorage.getItem(ROUTER_RELOAD_KEY)) || 0;
  } catch {
    return 0;
  }
}

async function toast(type: 'warning' | 'error', message: string) {
  const { ElMessage } = await import('element-plus');
  ElMessage({ type, message });
}

// Returns what it did: "reload", "failed" or "message".
export function handleNavigationError(e: unknown, now = Date.now(), reload = () => location.reload()): string {
  if (!isChunkLoadError(e)) {
    void toast('error', t('router.navigationFailed'));
    return 'message';
  }
  if (now - lastReload() < RELOAD_WINDOW_MS) {
    void toast('error', t('router.resourceLoadFailed'));
    return 'failed';
  }
  try {
    sessionStorage.setItem(ROUTER_RELOAD_KEY, String(now));
  } catch {
    // ignored
  }
  void toast('warning', t('router.resourceReloading'));
  setTimeout(reload, 600);
  return 'reload';
}
