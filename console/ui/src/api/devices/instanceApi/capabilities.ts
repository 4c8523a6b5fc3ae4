// What each family of the instance API can do. "V3" picks the V3 family; every other type (empty too) is V2.
export type Capability =
  | 'sms'
  | 'contact'
  | 'call'
  | 'proxy'
  | 'cert'
  | 'screenshot'
  | 'audio'
  | 'language'
  | 'fakeApp'
  | 'location'
  | 'appSim'
  | 'customProfile';

export type ApiFamily = 'V3' | 'V2';

export const V3_CAPABILITIES: readonly Capability[] = ['sms', 'contact', 'call', 'proxy', 'cert', 'screenshot', 'audio', 'language', 'fakeApp'];
export const V2_CAPABILITIES: readonly Capability[] = [
  'sms',
  'contact',
  'proxy',
  'cert',
  'screenshot',
  'audio',
  'language',
  'location',
  'appSim',
  'customProfile',
];

export const isV3Type = (deviceType: string | null | undefined): boolean => deviceType === 'V3';

export const apiFamilyOf = (deviceType: string | null | undefined): ApiFamily => (isV3Type(deviceType) ? 'V3' : 'V2');

export const capabilitiesOf = (family: ApiFamily): readonly Capability[] => (family === 'V3' ? V3_CAPABILITIES : V2_CAPABILITIES);
