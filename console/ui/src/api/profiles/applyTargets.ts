// The apply dialog's targets from the devices page: instances that can take a profile first, then the other
// picked instances with the reason they are skipped.
import type { ApplyTarget } from './applyPlan';

export interface TargetSource {
  name: string;
  hostIp: string;
  apiPort: string;
  running: boolean;
  androidType: string;
  supportsProfile: boolean;
}

export const NO_WRITABLE = '所选云机中没有可写的 V2 云机（cmd=15 仅 V2 可用）';
export const ROW_NO_PORT = '该云机暂无 API 端口，无法写入真机参数';

const usable = (s: TargetSource) => s.running && s.supportsProfile && !!s.apiPort;

function reason(s: TargetSource): string {
  if (s.androidType === 'V3') return 'V3 不支持自定义参数（cmd=15 仅 V2）';
  return s.apiPort ? '不在运行' : '无 API 端口';
}

/** Targets of the batch entry, or the refusal when no instance can take a profile. */
export function batchTargets(sources: TargetSource[]): { targets: ApplyTarget[] } | { message: string } {
  const ok = sources.filter(usable);
  if (!ok.length) return { message: NO_WRITABLE };
  const t = (s: TargetSource): ApplyTarget => ({ name: s.name, hostIp: s.hostIp, apiPort: s.apiPort });
  return { targets: [...ok.map(t), ...sources.filter((s) => !usable(s)).map((s) => ({ ...t(s), unavailable: reason(s) }))] };
}

/** The row entry's single target. */
export function rowTarget(s: TargetSource): { targets: ApplyTarget[] } | { message: string } {
  if (!s.apiPort) return { message: ROW_NO_PORT };
  return { targets: [{ name: s.name, hostIp: s.hostIp, apiPort: s.apiPort }] };
}
