// Writes the subset of the Remix icon set that the interface uses (the icons are bundled, never fetched).
// Run after changing USED: node tools/icons.mjs
import fs from 'node:fs';
import { createRequire } from 'node:module';

const USED = [
  'cloud-line', 'dashboard-3-line', 'smartphone-line', 'list-check-2', 'archive-stack-line', 'coupon-3-line',
  'hard-drive-3-line', 'database-2-line', 'link', 'robot-2-line', 'settings-3-line', 'gamepad-line', 'history-line',
  'menu-fold-line', 'menu-unfold-line', 'refresh-line', 'search-line', 'fullscreen-line', 'fullscreen-exit-line',
  'notification-3-line', 'translate-2', 'font-size', 'settings-4-line', 'sun-line', 'moon-line', 'user-3-line',
  'lock-line', 'logout-box-r-line', 'close-line', 'pushpin-line', 'arrow-right-s-line', 'computer-line',
  // control window: side toolbar, footer and window buttons
  'volume-up-line', 'volume-down-line', 'headphone-line', 'music-2-line', 'folder-line', 'message-2-line', 'screenshot-line',
  'keyboard-line', 'text', 'arrow-go-back-line', 'home-4-line', 'apps-line', 'clockwise-line', 'subtract-line',
  'checkbox-blank-line', 'checkbox-multiple-blank-line', 'group-line', 'layout-right-line',
  // drive and backup pages: categories, cards and row actions
  'image-line', 'video-line', 'install-line', 'archive-line', 'file-text-line', 'file-3-line', 'checkbox-circle-fill',
  'file-copy-line', 'download-2-line', 'delete-bin-line',
];

const require = createRequire(import.meta.url);
const all = JSON.parse(fs.readFileSync(require.resolve('@iconify-json/ri/icons.json'), 'utf8'));
const icons = {};
for (const name of USED) {
  if (!all.icons[name]) throw new Error(`no icon ri:${name}`);
  icons[name] = all.icons[name];
}
const out = { prefix: 'ri', width: all.width ?? 24, height: all.height ?? 24, icons };
fs.writeFileSync(new URL('../src/assets/icons/ri.json', import.meta.url), JSON.stringify(out) + '\n');
