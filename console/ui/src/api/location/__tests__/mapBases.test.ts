import { afterEach, describe, expect, it } from 'vitest';
import { loadMapBases, mapBases, MAP_SCRIPT_BASE, MAP_WEB_BASE } from '../mapKeys';

const stand = { script: 'http://127.0.0.9:8080', web: 'http://127.0.0.9:8080' };
const shell = window as unknown as { __VORNALE__?: unknown };

afterEach(() => delete shell.__VORNALE__);

describe('map bases', () => {
  it('keep the built-ins until the console gives a usable pair, then keep that one', async () => {
    const built = { script: MAP_SCRIPT_BASE, web: MAP_WEB_BASE };
    await loadMapBases(async () => stand); // outside the console nothing is asked
    expect(mapBases()).toEqual(built);
    shell.__VORNALE__ = {};
    for (const reply of [Promise.reject(new Error('unknown command')), Promise.resolve({ script: 'javascript:x', web: 'ftp://y' })]) {
      await loadMapBases(() => reply);
      expect(mapBases()).toEqual(built);
    }
    await loadMapBases(async () => stand);
    expect(mapBases()).toEqual(stand);
    await loadMapBases(async () => built);
    expect(mapBases()).toEqual(stand);
  });
});
