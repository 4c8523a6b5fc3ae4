import { describe, expect, it } from 'vitest';

// Stores sit below the pages: logic a store needs lives in store/ or api/, never under views/, so that a page can
// be reworked or dropped without touching the state the rest of the interface relies on.
const sources = import.meta.glob<string>('../**/*.{ts,vue}', { query: '?raw', import: 'default', eager: true });

const SPECIFIER = /(?:\bfrom|\bimport|\bvi\.(?:do)?[mM]ock)\s*\(?\s*['"]([^'"]+)['"]/g;

describe('store layering', () => {
  it('no file under store/ imports from views/', () => {
    const names = Object.keys(sources);
    expect(names.length).toBeGreaterThan(10);
    const offending: string[] = [];
    for (const name of names) {
      // Keys are relative to this folder; place each file at its path under src/ to resolve what it imports.
      const at = new URL(name, 'file:///src/store/__tests__/');
      for (const [, spec] of sources[name].matchAll(SPECIFIER)) {
        const target = spec.startsWith('.') ? new URL(spec, at).pathname : `/${spec.replace(/^@\//, 'src/')}`;
        if (target.startsWith('/src/views/')) offending.push(`${at.pathname.slice(1)}: ${spec}`);
      }
    }
    expect(offending).toEqual([]);
  });
});
