// A picture of an instance's screen from its instance API, and the devices page's download of one.
import { errorMessage } from '../../errors';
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

function saveBlob(blob: Blob, fileName: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = fileName;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export async function downloadScreenshot(hostIp: string, apiPort: string | number, name: string): Promise<void> {
  const shot = await fetchDeviceScreenshot(hostIp, apiPort, 2);
  if (!shot.blob || shot.blob.size === 0) throw new Error(shot.error || '截图失败');
  saveBlob(shot.blob, `${name}-screenshot.jpg`);
}

// The page's texts for the download action.
export async function downloadScreenshotNotice(target: { hostIp: string; apiPort: string; name: string }): Promise<{ ok: boolean; text: string }> {
  if (!target.apiPort) return { ok: false, text: '该云机暂无 API 端口，无法截图' };
  try {
    await downloadScreenshot(target.hostIp, target.apiPort, target.name);
    return { ok: true, text: '截图已下载' };
  } catch (e) {
    return { ok: false, text: errorMessage(e) || '截图失败' };
  }
}
