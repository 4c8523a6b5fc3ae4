// The check both dialogs make before they start: is the box usable, and is the dialog still the one that was
// asked (not closed, reopened or moved to another box meanwhile)? Offline boxes get the warning here.
import { ElMessage } from 'element-plus';
import type { HostConfig } from '../../../api/box/types';

export async function boxReadyToStart(
  ensureUsable: (host: HostConfig) => Promise<boolean>,
  host: HostConfig,
  stillAsked: () => boolean,
  busy: (on: boolean) => void,
): Promise<boolean> {
  busy(true);
  const usable = await ensureUsable(host).catch(() => false);
  busy(false);
  if (!stillAsked()) return false;
  if (!usable) ElMessage.warning('盒子当前离线');
  return usable;
}
