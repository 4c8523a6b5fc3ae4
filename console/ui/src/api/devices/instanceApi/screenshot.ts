// A picture of an instance's screen from its instance API, and the devices page's download of one.
import { t } from '../../../locales';
import { errorMessage } from '../../errors';
import { saveBlob, type SavedBlob } from '../../saveBlob';
import { instanceRequest } from './request';

export interface ScreenshotResult {
  blob: Blob | null;
  error?: string;
}

const SNAP_TIMEOUT_MS = 6000;

// Never throws: a failure comes back as the error text.
export async function fetchDeviceScreenshot(hostIp: string, apiPort: string | number, level = 2): Promise<ScreenshotResult> {
  try {
    // The path carries its own "&level=" without a question mark: that is how the service reads it.
    const reply = await instanceRequest(`/task=snap&level=${level}`, apiPort, hostIp, { cache: 'no-store', timeoutMs: SNAP_TIMEOUT_MS });
    if (!reply.ok) return { blob: null, error: `HTTP ${reply.status}` };
    return { blob: await reply.blob() };
  } catch (e) {
    return { blob: null, error: errorMessage(e) };
  }
}

// Fails with the fetch's error text, or with the reason the file could not be saved.
export async function downloadScreenshot(hostIp: string, apiPort: string | number, name: string): Promise<SavedBlob> {
  const shot = await fetchDeviceScreenshot(hostIp, apiPort, 2);
  if (!shot.blob || shot.blob.size === 0) throw new Error(shot.error || '截图失败');
  try {
    return await saveBlob(shot.blob, `${name}-screenshot.jpg`);
  } catch (e) {
    throw new Error(t('devices.screenshot.saveFailed', { reason: errorMessage(e) }));
  }
}

// The page's texts for the download action.
export async function downloadScreenshotNotice(target: { hostIp: string; apiPort: string; name: string }): Promise<{ ok: boolean; text: string }> {
  if (!target.apiPort) return { ok: false, text: '该云机暂无 API 端口，无法截图' };
  try {
    const saved = await downloadScreenshot(target.hostIp, target.apiPort, target.name);
    // Where it went is known inside the console window only; a plain browser keeps its own downloads.
    return { ok: true, text: saved.path ? t('devices.screenshot.savedTo', { path: saved.path }) : '截图已下载' };
  } catch (e) {
    return { ok: false, text: errorMessage(e) || '截图失败' };
  }
}
