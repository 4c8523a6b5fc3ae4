import { describe, expect, it } from 'vitest';

// The interface reads from the top down: each folder of src/ imports only its own files and the layers below it,
// so that a lower layer can be read, tested and changed without the ones above it. Folders sharing a layer may
// import each other.
const LAYERS: string[][] = [
  ['', 'app'], // main.ts, App.vue and the start-up wiring beside them
  ['router'], // the route table and the navigation rules
  ['views'], // the pages and the layout
  ['components'], // parts shared by pages
  ['composables'], // component logic using no component
  ['store'], // the state of the interface
  ['api'], // calls to the shell and the boxes
  ['utils'], // small helpers: local storage keys, the random source, form rules, timing
  ['config', 'locales', 'assets'], // constants, translations, static data
];

const sources = import.meta.glob<string>('../**/*.{ts,vue}', { query: '?raw', import: 'default', eager: true });

const SPECIFIER = /(?:\bfrom|\bimport|\bvi\.(?:do)?[mM]ock)\s*\(?\s*['"]([^'"]+)['"]/g;

// Tests drive a unit together with real neighbours from any layer, as do the helpers under test/.
const isTest = (path: string) => path.startsWith('test/') || path.includes('/__tests__/') || path.endsWith('.test.ts');

// The folder a path under src/ sits in, '' for the files beside main.ts.
const folderOf = (path: string) => (path.includes('/') ? path.slice(0, path.indexOf('/')) : '');
const layerOf = (path: string) => LAYERS.findIndex((layer) => layer.includes(folderOf(path)));

// Keys are relative to this folder; each file's path under src/ ("views/index/index.vue") resolves what it imports.
const pathOf = (name: string) => new URL(name, 'file:///src/__tests__/').pathname.slice('/src/'.length);
const paths = new Set(Object.keys(sources).map(pathOf));

// The file an import names: written without its extension, or as a folder for its index.
const fileOf = (target: string) => [target, `${target}.ts`, `${target}.vue`, `${target}/index.ts`].find((p) => paths.has(p)) ?? target;

// Each import of every file, as paths under src/.
function imports(): { from: string; spec: string; to: string }[] {
  const out: { from: string; spec: string; to: string }[] = [];
  for (const [name, text] of Object.entries(sources)) {
    const from = pathOf(name);
    for (const [, spec] of text.matchAll(SPECIFIER)) {
      if (!spec.startsWith('.') && !spec.startsWith('@/')) continue;
      const target = spec.startsWith('.') ? new URL(spec, `file:///src/${from}`).pathname : `/src/${spec.slice('@/'.length)}`;
      // Files outside src/ (the simulator a test starts) have no layer.
      if (target.startsWith('/src/')) out.push({ from, spec, to: fileOf(target.slice('/src/'.length)) });
    }
  }
  return out;
}

describe('interface layering', () => {
  it('every folder of src/ has its place in the layers', () => {
    expect(paths.size).toBeGreaterThan(100);
    const unplaced = [...paths].filter((path) => !isTest(path) && layerOf(path) < 0);
    expect(unplaced).toEqual([]);
  });

  it('no file imports from a layer above its own', () => {
    const offending = imports()
      .filter(({ from, to }) => !isTest(from) && layerOf(to) < layerOf(from))
      .map(({ from, spec }) => `${from}: ${spec}`);
    expect(offending).toEqual([]);
  });

  it('no file under store/, tests included, imports from views/', () => {
    const offending = imports()
      .filter(({ from, to }) => from.startsWith('store/') && to.startsWith('views/'))
      .map(({ from, spec }) => `${from}: ${spec}`);
    expect(offending).toEqual([]);
  });
});
