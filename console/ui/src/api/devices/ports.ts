// Where an instance's services are on its box: the port plan and the ports read from a list record.
import { invoke, isDesktop } from '../desktop';
import type { Instance } from './instance';

export interface PlannedPort {
  label: string;
  containerPort: string;
  hostPort: string;
}

const PORT_TABLE: { containerPort: string; label: string; offset: number; direct?: boolean }[] = [
  { containerPort: '5555/tcp', label: 'ADB', offset: 0 },
  { containerPort: '9082/tcp', label: 'API', offset: 1 },
  { containerPort: '9083/tcp', label: 'RPA', offset: 2 },
  { containerPort: '10000/tcp', label: '投屏 TCP', offset: 3 },
  { containerPort: '10001/udp', label: '控制 UDP', offset: 4 },
  { containerPort: '10006/tcp', label: '摄像头 TCP', offset: 5 },
  { containerPort: '10007/udp', label: '摄像头 UDP', offset: 6 },
  { containerPort: '10008/tcp', label: 'WebRTC TCP', offset: 7 },
  { containerPort: '10008/udp', label: 'WebRTC UDP', offset: 8 },
  { containerPort: '27183/tcp', label: '直连视频', offset: 40, direct: true },
  { containerPort: '27184/tcp', label: '直连控制', offset: 41, direct: true },
];

const slotBase = (index: number): number => 30000 + 100 * (index - 1);

export function localPlanPorts(index: number, withDirect = false): PlannedPort[] {
  return PORT_TABLE.filter((r) => withDirect || !r.direct).map((r) => ({
    label: r.label,
    containerPort: r.containerPort,
    hostPort: String(slotBase(index) + r.offset),
  }));
}

export async function planPorts(index: number, withDirect = false): Promise<PlannedPort[]> {
  if (!isDesktop()) return localPlanPorts(index, withDirect);
  return invoke<PlannedPort[]>('calc_host_ports', { index, withDirect });
}

export async function portMappings(index: number, withDirect = false) {
  return (await planPorts(index, withDirect)).map((p) => ({
    containerPort: Number(p.containerPort.split('/')[0]),
    hostPort: Number(p.hostPort),
    protocol: /\/udp$/i.test(p.containerPort) ? 'udp' : 'tcp',
  }));
}

const firstHostPort = (inst: Instance, key: string): string => {
  const v = inst.portBindings?.[key]?.[0]?.HostPort;
  return v === undefined || v === null || v === '' ? '' : String(v);
};

const slotOf = (inst: Instance): number => (typeof inst.indexNum === 'number' && inst.indexNum > 0 ? inst.indexNum : 0);

export function adbPortOf(inst: Instance): string {
  const bound = firstHostPort(inst, '5555/tcp');
  if (bound) return bound;
  return slotOf(inst) ? String(slotBase(slotOf(inst))) : '';
}

export function apiPortOf(inst: Instance): string {
  const bound = firstHostPort(inst, '9082/tcp');
  if (bound) return bound;
  return slotOf(inst) ? String(slotBase(slotOf(inst)) + 1) : '';
}

export const apiPortOfIndex = (index: number): number => slotBase(index) + 1;

const positive = (text: string): number | null => {
  const n = Number(text);
  return text !== '' && Number.isFinite(n) && n > 0 ? n : null;
};

export function rtspPortsOf(inst: Instance): { video: number; control: number | null } | null {
  const video = positive(firstHostPort(inst, '10000/tcp'));
  if (video === null) return null;
  return { video, control: positive(firstHostPort(inst, '10001/udp')) };
}

// The interface asks for no direct-mode ports and passes none on.
export const directPortsOf = (_inst: Instance): null => null;

// Device key: box IP, ":" and the instance's adb port.
export const deviceKeyOf = (boxIp: string, inst: Instance): string => {
  const adb = adbPortOf(inst);
  return adb ? `${boxIp}:${adb}` : '';
};
