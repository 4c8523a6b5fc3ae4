// The rules of instance creation that need no dialog: the form and its defaults, one payload per slot for
// either family, slot states with the port probe, the first slot offered, and what still blocks creation.
import { proxyFetch } from '../proxyFetch';
import { apiPortOfIndex } from './ports';
import type { Instance } from './instance';

export interface CreateForm {
  name: string;
  remark: string;
  dns: string;
  sandboxSize: string;
  resolution: string;
  width: number;
  height: number;
  dpi: number;
  count: number;
  imageUrl: string;
  onlineModelId: string | number | '';
  localModel: string;
  countryCode: string;
  bridgeMode: boolean;
  bridgeIp: string;
  magisk: boolean;
  gms: boolean;
  enforce: boolean;
  randomFile: boolean;
  compatMode: boolean;
  directScrcpy: boolean;
  fps: string | number | '';
  rpaPort: number;
  cpuLimit: number;
  ime: string;
}

export interface OnlineModel {
  id: number | string;
  name: string;
  android_version?: string;
  currentVersion?: number | string;
}

export type Mapping = { containerPort: number; hostPort: number; protocol: string };

export const CREATE_PREFS_KEY = 'cloud-create-prefs';
export const PROBE_TIMEOUT_MS = 900;

export const createDefaults = (): CreateForm => ({
  name: '',
  remark: '',
  dns: '223.5.5.5',
  sandboxSize: '16GB',
  resolution: '720x1280',
  width: 720,
  height: 1280,
  dpi: 320,
  count: 1,
  imageUrl: '',
  onlineModelId: '',
  localModel: '',
  countryCode: 'CN',
  bridgeMode: false,
  bridgeIp: '',
  magisk: false,
  gms: false,
  enforce: true,
  randomFile: false,
  compatMode: false,
  directScrcpy: false,
  fps: '',
  rpaPort: 0,
  cpuLimit: 0,
  ime: '',
});

const flag = (b: boolean) => (b ? '1' : '0');
const nameFor = (form: CreateForm, slot: number, at: number) => form.name.trim() || `android-${slot}-${at}`;

// The model package the box applies: the online model's name with its version, else the local model's name.
export function chosenModelPackage(form: CreateForm, models: OnlineModel[]): string {
  const m = models.find((x) => String(x.id) === String(form.onlineModelId));
  if (m) {
    const v = Number(m.currentVersion);
    return m.name.trim() + (Number.isInteger(v) && v > 0 ? `_v${v}` : '');
  }
  return form.localModel.trim();
}

export function v3Payload(form: CreateForm, slot: number, portMappings: Mapping[], models: OnlineModel[], at: number): Record<string, unknown> {
  const p: Record<string, unknown> = {
    imageUrl: form.imageUrl,
    dns: form.dns,
    sandboxSize: form.sandboxSize,
    indexNum: slot,
    countryCode: form.countryCode,
    start: false,
    mgenable: flag(form.magisk),
    gmsenable: flag(form.gms),
    enforce: form.enforce,
    randomFile: form.randomFile,
    compatMode: flag(form.compatMode),
    portMappings,
  };
  if (form.resolution !== 'real') Object.assign(p, { doboxWidth: String(form.width), doboxHeight: String(form.height), doboxDpi: String(form.dpi) });
  p.name = nameFor(form, slot, at);
  const m = models.find((x) => String(x.id) === String(form.onlineModelId));
  if (m) Object.assign(p, { modelId: m.id, modelName: m.name });
  if (form.localModel) p.localModel = form.localModel;
  if (form.bridgeMode && form.bridgeIp.trim()) p.macVlanIp = form.bridgeIp.trim();
  return p;
}

export function v2Payload(form: CreateForm, slot: number, portMappings: Mapping[], at: number): Record<string, unknown> {
  const p: Record<string, unknown> = {
    name: nameFor(form, slot, at),
    imageUrl: form.imageUrl,
    dns: form.dns,
    sandboxSize: form.sandboxSize,
    indexNum: slot,
    doboxWidth: String(form.width),
    doboxHeight: String(form.height),
    doboxDpi: String(form.dpi),
    start: false,
    enforce: form.enforce,
    compatMode: flag(form.compatMode),
    portMappings,
  };
  if (form.bridgeMode && form.bridgeIp.trim()) p.macVlanIp = form.bridgeIp.trim();
  if (form.fps !== '' && form.fps !== null) p.doboxFps = form.fps;
  if (form.rpaPort) p.rpaPort = form.rpaPort;
  if (form.cpuLimit) p.cpuLimit = form.cpuLimit;
  if (form.ime.trim()) p.ime = form.ime.trim();
  return p;
}

export type SlotKind = 'running' | 'standby' | 'empty';

export function slotKinds(phones: Instance[], slotCount: number): SlotKind[] {
  return Array.from({ length: slotCount }, (_, i) => {
    const here = phones.filter((p) => p.indexNum === i + 1);
    if (here.some((p) => p.status === 'running')) return 'running';
    return here.length ? 'standby' : 'empty';
  });
}

// The first empty slot, else the first without a running instance, else slot 1.
export function preselectSlot(kinds: SlotKind[]): number {
  const empty = kinds.indexOf('empty');
  if (empty >= 0) return empty + 1;
  const free = kinds.indexOf('standby');
  return free >= 0 ? free + 1 : 1;
}

// A slot whose API port answers at all is held by some other listener.
export async function probeSlotPort(boxIp: string, slot: number): Promise<boolean> {
  try {
    await proxyFetch(`http://${boxIp}:${apiPortOfIndex(slot)}/`, { method: 'GET', timeoutMs: PROBE_TIMEOUT_MS });
    return true;
  } catch {
    return false;
  }
}

export const slotTooltip = (kind: SlotKind, busy: boolean) =>
  [
    kind === 'running' && '该坑位有运行中的云机：新机会作为备用机保持未开机',
    kind === 'standby' && '该坑位有已停机的云机：可再建一台备用（同样落位未开机）',
    busy && '该坑位的宿主端口仍有服务在监听（多半被别的云机占着）：创建不受影响，但开机前要先停掉占端口的机器',
  ]
    .filter(Boolean)
    .join('；');

export const gatewayGuess = (boxIp: string) => {
  const parts = boxIp.split('.');
  return parts.length === 4 ? [...parts.slice(0, 3), '1'].join('.') : '192.168.9.1';
};

export const validBridgeIp = (ip: string) => /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/.test(ip.trim());
