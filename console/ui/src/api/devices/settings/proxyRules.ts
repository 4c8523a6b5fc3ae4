// The proxy dialog's rules: which saved lines a filter keeps, the status line, the slot's recorded exit
// address (never the line's user name or password).
import type { VpcRecord } from '../../vpc/vpcTypes';

export const RESOLUTION_MODES = [
  { value: 1, label: '本地域名解析' },
  { value: 2, label: '服务端域名解析' },
];

export function filterLines(lines: readonly VpcRecord[], text: string, groupId: string | null): VpcRecord[] {
  const t = text.trim().toLowerCase();
  return lines.filter(
    (l) => (!groupId || l.groupId === groupId) && (!t || String(l.ip).toLowerCase().includes(t) || (l.remarks ?? '').toLowerCase().includes(t)),
  );
}

export const slotUseIp = (line: Pick<VpcRecord, 'ip' | 'port'>): string => `${line.ip}:${line.port}`;

export interface ProxyStatus {
  status?: unknown;
  statusText?: unknown;
  addr?: unknown;
}
export const statusTag = (s: ProxyStatus): string => (typeof s.statusText === 'string' && s.statusText ? s.statusText : s.status ? '已启动' : '未启动');

export const stopQuestion = (names: readonly string[]): string =>
  names.length === 1 ? `确定关闭 ${names[0]} 的代理吗？` : `确定关闭已选 ${names.length} 台设备的代理吗？`;
