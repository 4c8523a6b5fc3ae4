#!/usr/bin/env node
// Bundle size of the embedded interface, run by hand: `node bench/ui_bundle.mjs`.
// Builds the interface with a manifest into a scratch folder and prints brotli bytes of everything embedded and
// of what the sign-in page and the devices page load before their first paint (the entry with its static
// imports and styles, then the layout and the page's own chunk). For comparison, the demo page it replaced
// shipped Element Plus whole: 1.05 MB of script, 326 KB brotli in all.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../console/ui');
const out = fs.mkdtempSync(path.join(os.tmpdir(), 'ui-bundle-'));
try {
  execFileSync('npx', ['vite', 'build', '--manifest', '--outDir', out, '--emptyOutDir'], { cwd: ui, stdio: 'ignore' });
  const manifest = JSON.parse(fs.readFileSync(path.join(out, '.vite/manifest.json'), 'utf8'));
  const brotli = (file) => zlib.brotliCompressSync(fs.readFileSync(path.join(out, file))).length;

  const closure = (keys) => {
    const files = new Set();
    const walk = (key) => {
      const chunk = manifest[key];
      if (!chunk || files.has(chunk.file)) return;
      files.add(chunk.file);
      for (const css of chunk.css ?? []) files.add(css);
      for (const dep of chunk.imports ?? []) walk(dep);
    };
    keys.forEach(walk);
    return files;
  };
  const sum = (files) => [...files].reduce((n, f) => n + brotli(f), 0);
  const kb = (n) => `${(n / 1024).toFixed(1)} KB`;

  const all = [];
  const list = (dir) => {
    for (const e of fs.readdirSync(path.join(out, dir), { withFileTypes: true })) {
      const rel = path.join(dir, e.name);
      if (e.isDirectory()) {
        if (e.name !== '.vite') list(rel);
      } else all.push(rel);
    }
  };
  list('');
  const script = all.filter((f) => f.endsWith('.js')).reduce((n, f) => n + fs.statSync(path.join(out, f)).size, 0);
  console.log(`embedded: ${all.length} files, script ${kb(script)}, brotli ${kb(sum(new Set(all)))}`);
  const entry = ['index.html'];
  console.log(`/auth/login before first paint: ${kb(sum(closure([...entry, 'src/views/auth/login/index.vue'])) + brotli('index.html'))}`);
  console.log(
    `/cloud/devices before first paint: ${kb(sum(closure([...entry, 'src/views/index/index.vue', 'src/views/cloud/empty/index.vue'])) + brotli('index.html'))}`,
  );
} finally {
  fs.rmSync(out, { recursive: true, force: true });
}
