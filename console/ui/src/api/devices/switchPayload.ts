// What an image switch keeps of an instance: its settings and its port mappings, read from its record.
import type { Instance } from './instance';

export interface PortMapping {
  containerPort: number;
  hostPort: number;
  protocol: 'tcp' | 'udp';
  hostIP?: string;
}

export function portMappingsOf(bindings: Instance['portBindings']): PortMapping[] {
  const out: PortMapping[] = [];
  for (const [key, list] of Object.entries(bindings ?? {})) {
    const first = list?.[0];
    const [port, proto] = key.split('/');
    const containerPort = Number(port);
    const hostPort = Number(first?.HostPort);
    if (!(containerPort > 0) || !(hostPort > 0)) continue;
    const m: PortMapping = { containerPort, hostPort, protocol: proto === 'udp' ? 'udp' : 'tcp' };
    const ip = String(first?.HostIp ?? '').trim();
    if (ip) m.hostIP = ip;
    out.push(m);
  }
  return out.sort((a, b) => a.containerPort - b.containerPort || a.protocol.localeCompare(b.protocol));
}

export type NetworkKind = { kind: 'none' | 'bridge' | 'custom'; text: string };

export function networkOf(i: Pick<Instance, 'networkName' | 'ip'>): NetworkKind {
  const net = String(i.networkName ?? '').trim();
  const ip = String(i.ip ?? '').trim();
  if (!net) return { kind: 'none', text: '无法读取（云机已关机）' };
  if (net === 'bridge') return { kind: 'bridge', text: ip ? `默认 bridge · ${ip}` : '默认 bridge' };
  return { kind: 'custom', text: ip ? `独立 IP ${ip} · ${net}` : `自定义网络 ${net}` };
}

const KEPT = ['dns', 'mgenable', 'gmsenable', 'enforce', 'randomFile', 'customBinds', 'adbPort'] as const;

export function switchPayload(i: Instance, imageUrl: string, start: boolean): Record<string, unknown> & { imageUrl: string } {
  const p: Record<string, unknown> & { imageUrl: string } = { name: i.name, imageUrl, start };
  for (const k of KEPT) if (i[k] !== undefined && i[k] !== null && i[k] !== '') p[k] = i[k];
  const mappings = portMappingsOf(i.portBindings);
  if (mappings.length) p.portMappings = mappings;
  if (networkOf(i).kind === 'custom') {
    if (i.ip) p.macVlanIp = i.ip;
    p.qlmBridgeName = i.networkName;
  }
  return p;
}

// The kept settings in the dialog's words.
export function keptSettings(p: Record<string, unknown>): string[] {
  const onOff = (v: unknown) => (v === '1' || v === 1 || v === true ? '开' : '关');
  const out: string[] = [];
  if (p.dns) out.push(`DNS ${p.dns}`);
  if (p.mgenable !== undefined) out.push(`magisk ${onOff(p.mgenable)}`);
  if (p.gmsenable !== undefined) out.push(`GMS ${onOff(p.gmsenable)}`);
  if (p.enforce !== undefined) out.push(`安全模式 ${onOff(p.enforce)}`);
  if (p.randomFile !== undefined) out.push(`随机文件名 ${onOff(p.randomFile)}`);
  if (Array.isArray(p.customBinds)) out.push(`文件映射 ${p.customBinds.length} 条`);
  if (p.adbPort) out.push(`ADB ${p.adbPort}`);
  if (Array.isArray(p.portMappings)) out.push(`端口映射 ${p.portMappings.length} 条`);
  if (p.macVlanIp) out.push(`独立 IP ${p.macVlanIp}`);
  return out;
}
