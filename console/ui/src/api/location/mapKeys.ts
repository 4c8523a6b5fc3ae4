import { invoke, isDesktop } from '../desktop';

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

// The map service's addresses; pages read them here.
export const MAP_SCRIPT_BASE = 'https://webapi.amap.com';
export const MAP_WEB_BASE = 'https://restapi.amap.com';
export const MAP_KEY_CONSOLE = 'https://console.amap.com/dev/key/app';
export const MAP_KEY_TUTORIAL = 'https://lbs.amap.com/api/javascript-api-v2/prerequisites';

interface MapBases {
  script: string;
  web: string;
}

const HTTP_BASE = /^https?:\/\/[^/]+/;
let consoleBases: MapBases | null = null;

// The console says where the map service lives (VORNALE_MAP_BASE at its start, else the built-in addresses); asked
// once, before the first map load or lookup.
export async function loadMapBases(ask: () => Promise<MapBases> = () => invoke<MapBases>('map_bases')): Promise<void> {
  if (consoleBases || !isDesktop()) return;
  try {
    const b = await ask();
    if (HTTP_BASE.test(b?.script ?? '') && HTTP_BASE.test(b?.web ?? '')) consoleBases = { script: b.script, web: b.web };
  } catch {
    // An older console without the command: the built-in addresses stay.
  }
}

// Under automation (navigator.webdriver) a test may also point both at a stand-in service through a page global.
export function mapBases(): MapBases {
  const automated = typeof navigator !== 'undefined' && navigator.webdriver === true;
  const override = automated ? (globalThis as { __VORNALE_MAP_BASE__?: unknown }).__VORNALE_MAP_BASE__ : undefined;
  if (typeof override === 'string' && HTTP_BASE.test(override)) return { script: override.replace(/\/+$/, ''), web: override.replace(/\/+$/, '') };
  return consoleBases ?? { script: MAP_SCRIPT_BASE, web: MAP_WEB_BASE };
}
