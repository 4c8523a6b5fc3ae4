// The instance API as pages use it: the adapter of an instance's device type, its capabilities and operations.
import type { ApiFamily, Capability } from './capabilities';
import { apiFamilyOf, capabilitiesOf } from './capabilities';
import { fetchDeviceScreenshot } from './screenshot';

export type { ApiFamily, Capability };
export { isV3Type } from './capabilities';
export { instanceRequest } from './request';
export { fetchDeviceScreenshot, downloadScreenshot, downloadScreenshotNotice } from './screenshot';

export interface InstanceApi {
  deviceType: ApiFamily;
  capabilities: readonly Capability[];
  supports: (capability: Capability) => boolean;
  fetchDeviceScreenshot: typeof fetchDeviceScreenshot;
}

function adapter(family: ApiFamily): InstanceApi {
  const capabilities = capabilitiesOf(family);
  return { deviceType: family, capabilities, supports: (c) => capabilities.includes(c), fetchDeviceScreenshot };
}

const V3 = adapter('V3');
const V2 = adapter('V2');

export const getInstanceApi = (deviceType: string | null | undefined): InstanceApi => (apiFamilyOf(deviceType) === 'V3' ? V3 : V2);
export const v2InstanceApi = (): InstanceApi => V2;
export const instanceSupports = (deviceType: string | null | undefined, capability: Capability): boolean =>
  getInstanceApi(deviceType).supports(capability);
