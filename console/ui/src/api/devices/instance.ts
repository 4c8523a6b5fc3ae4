// An instance as a box's list returns it (the fields the interface reads; the rest passes through).
export interface PortBinding {
  HostIp?: string;
  HostPort?: string | number;
}

export interface Instance {
  id: string;
  name: string;
  indexNum?: number;
  status?: string;
  androidType?: string;
  image?: string;
  ip?: string;
  portBindings?: Record<string, PortBinding[] | null> | null;
  doboxWidth?: string;
  doboxHeight?: string;
  doboxDpi?: string;
  doboxFps?: string;
  dns?: string;
  mgenable?: string;
  gmsenable?: string;
  countryCode?: string;
  networkName?: string;
  macVlanIp?: string;
  cpuUsage?: number;
  memUsage?: number;
  diskUsage?: number;
  created?: string;
  started?: string;
  [key: string]: unknown;
}

export const isRunning = (i: Pick<Instance, 'status'> | null | undefined): boolean => i?.status === 'running';

// Slot key: box id, "#" and the slot number.
export const slotKey = (hostId: string, indexNum: number): string => `${hostId}#${indexNum}`;

export function isValidSlotKey(key: unknown): key is string {
  if (typeof key !== 'string') return false;
  const hash = key.lastIndexOf('#');
  if (hash < 1) return false;
  const tail = key.slice(hash + 1);
  return /^\d+$/.test(tail) && Number(tail) > 0;
}
