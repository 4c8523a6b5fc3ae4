// A box's model family, read from /info/device, and how many slots it has.
export interface BoxDeviceInfo {
  deviceId?: string;
  device_id?: string;
  model?: string;
  version?: string;
  hwaddr?: string;
  cpuload?: string;
  cputemp?: string | number;
  memtotal?: string | number;
  memuse?: string | number;
  mmctotal?: string | number;
  mmcuse?: string | number;
  mmctemp?: string | number;
  mmcmodel?: string;
  mmcread?: string | number;
  mmcwrite?: string | number;
  sysuptime?: string;
  speed?: string | number;
  rk182x?: string;
  houmoM50?: string;
  [key: string]: unknown;
}

// The box's identity: `deviceId`, else `device_id`.
export const boxIdentity = (info: BoxDeviceInfo | null | undefined): string =>
  String(info?.deviceId || info?.device_id || '');

const LEADING = /^([a-z]+\d[a-z0-9]*)/;
const BETWEEN_HYPHENS = /-([a-z]+\d[a-z0-9]*)-/;

export function modelFamily(info: BoxDeviceInfo | null | undefined): string | null {
  if (!info) return null;
  const model = String(info.model ?? '').toLowerCase();
  const m = LEADING.exec(model);
  if (m) return m[1].toUpperCase();
  const v = BETWEEN_HYPHENS.exec(String(info.version ?? '').toLowerCase());
  if (v) return v[1].toUpperCase();
  if (info.rk182x === 'y') return 'RK182X';
  if (info.houmoM50 === 'y') return 'HoumoM50';
  return null;
}

export const slotCountOf = (info: BoxDeviceInfo | null | undefined): number =>
  (modelFamily(info) ?? '').toLowerCase().startsWith('p1') ? 24 : 12;
