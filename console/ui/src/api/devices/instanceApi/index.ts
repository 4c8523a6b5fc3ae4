// The instance API as pages use it: the adapter of an instance's device type, its capabilities and operations.
import { v2Operations, v3Operations } from '../instanceOps';
import type { ApiFamily, Capability } from './capabilities';
import { apiFamilyOf, capabilitiesOf } from './capabilities';
import { fetchDeviceScreenshot } from './screenshot';

export type { ApiFamily, Capability };
export { isV3Type } from './capabilities';
export { instanceRequest } from './request';
export { fetchDeviceScreenshot, downloadScreenshot, downloadScreenshotNotice } from './screenshot';

interface AdapterBase<F extends ApiFamily> {
  deviceType: F;
  capabilities: readonly Capability[];
  supports: (capability: Capability) => boolean;
  fetchDeviceScreenshot: typeof fetchDeviceScreenshot;
}

// Both adapters carry the same operation names; an operation a family lacks refuses with its own text.
export type V3InstanceApi = AdapterBase<'V3'> & typeof v3Operations;
export type V2InstanceApi = AdapterBase<'V2'> & typeof v2Operations;
export type InstanceApi = V3InstanceApi | V2InstanceApi;

function base<F extends ApiFamily>(family: F): AdapterBase<F> {
  const capabilities = capabilitiesOf(family);
  return { deviceType: family, capabilities, supports: (c) => capabilities.includes(c), fetchDeviceScreenshot };
}

const V3: V3InstanceApi = { ...base('V3'), ...v3Operations };
const V2: V2InstanceApi = { ...base('V2'), ...v2Operations };

export const getInstanceApi = (deviceType: string | null | undefined): InstanceApi => (apiFamilyOf(deviceType) === 'V3' ? V3 : V2);
export const v2InstanceApi = (): V2InstanceApi => V2;
export const instanceSupports = (deviceType: string | null | undefined, capability: Capability): boolean =>
  getInstanceApi(deviceType).supports(capability);
