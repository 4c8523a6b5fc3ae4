// Control groups: member lists kept the same in every window through the "stream-control-group" page event.
export const GROUP_EVENT = 'stream-control-group';

export type GroupOp = { op: 'set'; members: string[] } | { op: 'add' | 'remove'; key?: string };

export const deviceKey = (host: string | undefined | null, port: string | number | undefined | null): string => {
  const h = host == null ? '' : String(host);
  const p = port == null ? '' : String(port);
  return h && p ? `${h}:${p}` : '';
};

export function normalizeMembers(list: unknown): string[] {
  if (!Array.isArray(list)) return [];
  const out: string[] = [];
  for (const v of list) {
    const k = String(v ?? '').trim();
    if (k && !out.includes(k)) out.push(k);
  }
  return out;
}

export const joinMembers = (list: string[]): string => normalizeMembers(list).join(',');

export const parseMembers = (text: unknown): string[] => (typeof text === 'string' ? normalizeMembers(text.split(',')) : []);

export function applyGroupOp(list: string[], op: GroupOp): string[] {
  if (op.op === 'set') return normalizeMembers(op.members);
  const key = (op.key ?? '').trim();
  if (!key) return list;
  if (op.op === 'add') return list.includes(key) ? list : [...list, key];
  return list.filter((k) => k !== key);
}

export function groupTargets(list: string[], key: string): string[] | undefined {
  const members = normalizeMembers(list);
  return members.length >= 2 && members.includes(key) ? members : undefined;
}

// Stream errors: "CODE|message" texts, those the viewer heals by itself, and a booting instance.
const CODE_RE = /^([A-Z][A-Z0-9_]{2,})\|([\s\S]*)$/;
export function splitErrorCode(text: string): [string | null, string] {
  const m = CODE_RE.exec(text);
  return m ? [m[1], m[2].trim()] : [null, text];
}

const RECOVERABLE = ['video 流中断', 'shared 视频无帧超时（8s）', '等待 shared 视频握手超时（10s）', '帧尺寸异常'];
export const isRecoverableStreamError = (text: string): boolean => RECOVERABLE.some((p) => text.trim().startsWith(p));

export function isDeviceStarting(text: string): boolean {
  if (!text) return false;
  const [code, rest] = splitErrorCode(text);
  return code === 'ERR_DEVICE_STARTING' || rest.startsWith('云机正在启动');
}

export interface Placement {
  x: number;
  y: number;
  width: number;
  height: number;
}

const GAP = 8;
const TILE_MAX_W = 432;
const TILE_MAX_H = 840;
const TILE_MIN_W = 320;
const TILE_MIN_H = 200;

// Tiles for n windows over an area: the column count with the largest tile wins (fewer columns on a tie).
export function wallPlacements(n: number, area: Placement): Placement[] {
  if (!(n > 0) || !(area.width > 0) || !(area.height > 0)) return [];
  let best: { c: number; w: number; h: number } | null = null;
  for (let c = 1; c <= n; c++) {
    const r = Math.ceil(n / c);
    const cw = Math.floor((area.width - GAP * (c - 1)) / c);
    const ch = Math.floor((area.height - GAP * (r - 1)) / r);
    if (cw < TILE_MIN_W || ch < TILE_MIN_H) continue;
    const w = Math.min(cw, TILE_MAX_W);
    const h = Math.min(ch, TILE_MAX_H);
    if (!best || w * h > best.w * best.h) best = { c, w, h };
  }
  if (!best) {
    const c = Math.max(1, Math.floor((area.width + GAP) / (TILE_MIN_W + GAP)));
    best = {
      c,
      w: Math.max(TILE_MIN_W, Math.min(TILE_MAX_W, Math.floor((area.width - GAP * (c - 1)) / c))),
      h: Math.min(TILE_MAX_H, Math.max(TILE_MIN_H, area.height)),
    };
  }
  const { c, w, h } = best;
  const rows = Math.ceil(n / c);
  const gridW = c * w + GAP * (c - 1);
  const gridH = rows * h + GAP * (rows - 1);
  const left = area.x + Math.max(0, Math.floor((area.width - gridW) / 2));
  const top = area.y + Math.max(0, Math.floor((area.height - gridH) / 2));
  const out: Placement[] = [];
  for (let i = 0; i < n; i++) {
    const row = Math.floor(i / c);
    const col = i % c;
    const inRow = Math.min(c, n - row * c);
    const rowW = inRow * w + GAP * (inRow - 1);
    const rowLeft = left + Math.floor((gridW - rowW) / 2);
    out.push({ x: rowLeft + col * (w + GAP), y: top + row * (h + GAP), width: w, height: h });
  }
  return out;
}

export interface ControlDevice {
  name: string;
  label: string;
  hostIp: string;
  adbPort: string | number;
  apiPort?: string | number;
  androidType?: string;
  engine?: 'rtsp';
  ctrlPort?: number;
  streamPort?: number;
}

// "/#/cloud-control/stream?" with the keys in their fixed order.
export function controlWindowAddress(d: ControlDevice, group: string[] = [], placement?: Placement): string {
  const q = new URLSearchParams();
  q.set('name', d.name ?? '');
  q.set('label', d.label ?? '');
  q.set('hostIp', d.hostIp ?? '');
  q.set('adbPort', String(d.adbPort ?? ''));
  if (d.apiPort) q.set('apiPort', String(d.apiPort));
  if (d.androidType) q.set('androidType', d.androidType);
  if (d.engine === 'rtsp') {
    q.set('engine', 'rtsp');
    if (d.ctrlPort) q.set('ctrlPort', String(d.ctrlPort));
    if (d.streamPort) q.set('streamPort', String(d.streamPort));
  }
  const joined = joinMembers(group);
  if (joined) q.set('group', joined);
  if (placement) q.set('fitH', String(Math.round(placement.height)));
  return '/#/cloud-control/stream?' + q.toString();
}
