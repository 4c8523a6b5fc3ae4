// Stops the proxy on instances and clears their slots' recorded exit address (the dialog's and the menu's way).
import { errorMessage } from '../../api/errors';
import { setSlotUseIp } from '../../api/devices/slotStates';
import { opsOf, type SettingsTarget } from '../../api/devices/settings/targets';
import type { Outcome } from './settingsDialogs';

export async function stopProxyOne(t: SettingsTarget): Promise<void> {
  if (!t.apiPort) throw new Error('无 API 端口');
  await opsOf(t).stopS5Proxy(t.host.ip, t.apiPort);
  await setSlotUseIp(t.host.ip, t.indexNum, t.name, null);
}

export async function stopProxyOn(targets: readonly SettingsTarget[]): Promise<Outcome> {
  const failedNames: string[] = [];
  let success = 0;
  await Promise.all(
    targets.map((t) =>
      stopProxyOne(t).then(
        () => void (success += 1),
        (e) => void failedNames.push(`${t.label}（${errorMessage(e)}）`),
      ),
    ),
  );
  return { title: '关闭代理', success, failed: failedNames.length, failedNames };
}
