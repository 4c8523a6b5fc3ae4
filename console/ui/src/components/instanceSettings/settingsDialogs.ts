// Named openers of the instance settings dialogs: each resolves when its dialog closes, with what the user
// confirmed (null when closed without it). SettingsDialogHost renders them.
import { reactive } from 'vue';
import type { ModifyRequest } from './types';
import type { SettingsTarget } from '../../api/devices/settings/targets';
import type { SmsMode } from '../../api/devices/settings/smsDialogRules';

type Settle<T> = ((v: T) => void) | null;

export interface Outcome {
  title: string;
  success: number;
  failed: number;
  failedNames: string[];
}

export const settingsState = reactive({
  modify: { open: false, targets: [] as SettingsTarget[], settle: null as Settle<ModifyRequest | null> },
  proxy: { open: false, targets: [] as SettingsTarget[], outcome: null as Outcome | null, settle: null as Settle<Outcome | null> },
  cert: { open: false, targets: [] as SettingsTarget[], outcome: null as Outcome | null, settle: null as Settle<Outcome | null> },
  upload: { open: false, targets: [] as SettingsTarget[], uploaded: false, settle: null as Settle<boolean> },
  sms: { open: false, targets: [] as SettingsTarget[], mode: 'sms' as SmsMode, done: false, settle: null as Settle<boolean> },
  language: { open: false, targets: [] as SettingsTarget[], done: false, settle: null as Settle<boolean> },
  audio: { open: false, targets: [] as SettingsTarget[], settle: null as Settle<boolean> },
});

export function settle<T>(d: { open: boolean; settle: Settle<T> }, value: T): void {
  d.open = false;
  const s = d.settle;
  d.settle = null;
  s?.(value);
}

export const openModifyDialog = (targets: SettingsTarget[]) =>
  new Promise<ModifyRequest | null>((resolve) => Object.assign(settingsState.modify, { targets, open: true, settle: resolve }));
export const openProxyDialog = (targets: SettingsTarget[]) =>
  new Promise<Outcome | null>((resolve) => Object.assign(settingsState.proxy, { targets, outcome: null, open: true, settle: resolve }));
export const openCertDialog = (targets: SettingsTarget[]) =>
  new Promise<Outcome | null>((resolve) => Object.assign(settingsState.cert, { targets, outcome: null, open: true, settle: resolve }));
export const openUploadDrawer = (targets: SettingsTarget[]) =>
  new Promise<boolean>((resolve) => Object.assign(settingsState.upload, { targets, uploaded: false, open: true, settle: resolve }));
export const openSmsDialog = (targets: SettingsTarget[], mode: SmsMode) =>
  new Promise<boolean>((resolve) => Object.assign(settingsState.sms, { targets, mode, done: false, open: true, settle: resolve }));
export const openLanguageDialog = (targets: SettingsTarget[]) =>
  new Promise<boolean>((resolve) => Object.assign(settingsState.language, { targets, done: false, open: true, settle: resolve }));
export const openAudioDialog = (targets: SettingsTarget[]) =>
  new Promise<boolean>((resolve) => Object.assign(settingsState.audio, { targets, open: true, settle: resolve }));
