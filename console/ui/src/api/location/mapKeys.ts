// The user's own map-service keys, kept in the page's local storage (trimmed; a blank value removes its entry).
export interface MapKeys {
  amapKey: string;
  amapSecurityCode: string;
  amapWebKey: string;
}

const NAMES: (keyof MapKeys)[] = ['amapKey', 'amapSecurityCode', 'amapWebKey'];

function read(name: string): string {
  try {
    return (localStorage.getItem(name) ?? '').trim();
  } catch {
    return '';
  }
}

export const readMapKeys = (): MapKeys => ({ amapKey: read('amapKey'), amapSecurityCode: read('amapSecurityCode'), amapWebKey: read('amapWebKey') });

export function saveMapKeys(k: MapKeys): void {
  for (const n of NAMES) {
    try {
      const v = (k[n] ?? '').trim();
      if (v) localStorage.setItem(n, v);
      else localStorage.removeItem(n);
    } catch {
      // storage refused: the keys simply are not kept
    }
  }
}

export const clearMapKeys = (): void => saveMapKeys({ amapKey: '', amapSecurityCode: '', amapWebKey: '' });

export const mapUsable = (k: MapKeys): boolean => !!k.amapKey && !!k.amapSecurityCode;

// The map service's addresses. The console may point them elsewhere (its map base setting); pages read them here.
export const MAP_SCRIPT_BASE = 'https://webapi.amap.com';
export const MAP_WEB_BASE = 'https://restapi.amap.com';
export const MAP_KEY_CONSOLE = 'https://console.amap.com/dev/key/app';
export const MAP_KEY_TUTORIAL = 'https://lbs.amap.com/api/javascript-api-v2/prerequisites';

export function mapBases(): { script: string; web: string } {
  const override = (globalThis as { __VORNALE_MAP_BASE__?: unknown }).__VORNALE_MAP_BASE__;
  if (typeof override === 'string' && /^https?:\/\/[^/]+/.test(override)) return { script: override.replace(/\/+$/, ''), web: override.replace(/\/+$/, '') };
  return { script: MAP_SCRIPT_BASE, web: MAP_WEB_BASE };
}
