#!/usr/bin/env node
// The profile editor's text work on a 4 MB profile heavy with environment rows, run by hand:
//   node bench/profiles/profile_editor.mjs [--mb 4] [--runs 20]
// Goal: the live check a keystroke triggers stays within 50 ms; 校验, 格式化 and a form write-back are shown
// beside it. The editor view's own paint is not in here (the web view adds it on top). Prints median and p90 in ms.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { envHeavy } from './console_session.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const ui = path.join(root, 'console/ui');
const argv = process.argv.slice(2);
const opt = (name, fallback) => (argv.includes(`--${name}`) ? argv[argv.indexOf(`--${name}`) + 1] : fallback);
const MB = Number(opt('mb', '4'));
const RUNS = Number(opt('runs', '20'));

// The interface's own modules, bundled once for Node by the interface's build tool.
const esbuild = createRequire(path.join(ui, 'package.json'))('esbuild');
const built = await esbuild.build({
  stdin: {
    contents: "export * from './src/api/profiles/editorState'; export * from './src/api/profiles/payloadJson';",
    resolveDir: ui,
    loader: 'ts',
  },
  bundle: true,
  platform: 'node',
  mainFields: ['module', 'main'],
  format: 'esm',
  write: false,
});
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'profile-editor-bench-'));
fs.writeFileSync(path.join(scratch, 'editor.mjs'), built.outputFiles[0].text);
let m;
try {
  m = await import(path.join(scratch, 'editor.mjs'));
} finally {
  fs.rmSync(scratch, { recursive: true, force: true });
}

const text = envHeavy(MB * 1024 * 1024);
// A keystroke in the middle of the text: one more character in a value.
const mid = text.indexOf('value-', text.length >> 1);
const typed = `${text.slice(0, mid)}v${text.slice(mid)}`;
const broken = `${text.slice(0, -1)},}`;

function measure(label, fn) {
  fn();
  const t = [];
  for (let i = 0; i < RUNS; i += 1) {
    const s = performance.now();
    fn();
    t.push(performance.now() - s);
  }
  t.sort((a, b) => a - b);
  const at = (q) => t[Math.min(t.length - 1, Math.floor(q * t.length))].toFixed(1);
  console.log(`${label.padEnd(44)} median ${at(0.5).padStart(7)} ms   p90 ${at(0.9).padStart(7)} ms`);
}

console.log(`profile of ${(text.length / 1048576).toFixed(2)} MB, ${RUNS} runs each`);
measure('live check after a keystroke', () => m.customContentError(typed));
measure('live check of a broken text (fault scan)', () => m.customContentError(broken));
measure('校验 (check and derived brand / model)', () => {
  m.customContentError(text);
  m.deriveMeta(text);
});
measure('格式化', () => m.formatJson(text));
measure('form write-back of one field', () => m.writeBack(text, { imei: '352981470000022' }));
