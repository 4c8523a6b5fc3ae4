// What a user does with GTK beside the console, under Xvfb: GTK's own file chooser, driven the way a user types a
// path (xdotool finds the dialog by its title, focuses it since there is no window manager, opens the location
// bar with Ctrl+L, types the path and accepts; a folder needs Delete before Return, or the bar's inline
// completion enters the folder), and a file drag from another GTK window moved by the pointer.
import { spawn, spawnSync } from 'node:child_process';
import readline from 'node:readline';
import fs from 'node:fs';
import path from 'node:path';
import { sleep } from './webdriver_client.mjs';

const xdotool = (...args) => spawnSync('xdotool', args, { encoding: 'utf8' });

// The console's choosers start in the working folder (GSETTINGS_BACKEND=keyfile reads this file), so the
// location bar starts empty rather than on the recent files.
export function chooserSettings(env) {
  const dir = path.join(env.XDG_CONFIG_HOME, 'glib-2.0', 'settings');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'keyfile'), "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n");
  env.GSETTINGS_BACKEND = 'keyfile';
}

export async function chooserWindow(title, ms = 15000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const id = xdotool('search', '--onlyvisible', '--name', `^${title}$`).stdout.trim().split('\n').filter(Boolean)[0];
    if (id) return id;
    await sleep(200);
  }
  throw new Error(`no chooser titled ${title}`);
}

export async function pickPath(title, target, { folder = false } = {}) {
  const id = await chooserWindow(title);
  // The dialog maps before its widgets take keys.
  await sleep(500);
  xdotool('windowfocus', '--sync', id);
  xdotool('key', '--clearmodifiers', 'ctrl+l');
  await sleep(300);
  xdotool('type', '--delay', '15', target);
  await sleep(400);
  if (folder) xdotool('key', 'Delete');
  xdotool('key', 'Return');
  const end = Date.now() + 10000;
  while (Date.now() < end && xdotool('search', '--onlyvisible', '--name', `^${title}$`).stdout.trim()) await sleep(200);
}

// A drag source window in the top-left corner (120 × 120) offering `paths` as a file manager would.
export async function startDragSource(paths, env = process.env) {
  const script = new URL('./gtk_drag_source.py', import.meta.url).pathname;
  const child = spawn('/usr/bin/python3', [script, ...paths], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiters = [];
  lines.on('line', (l) => waiters.shift()?.(l));
  const next = () => new Promise((r) => waiters.push(r));
  const ready = await Promise.race([next(), sleep(15000).then(() => 'timeout')]);
  if (ready !== 'ready') throw new Error('the drag source did not start');
  return {
    // Presses on the source, moves in steps to (x, y), and releases there, or back over the source (a drag that
    // only passes over the target). Resolves when the drag has ended.
    async drag(x, y, { release = true } = {}) {
      const ended = next();
      xdotool('mousemove', '--sync', '60', '60');
      xdotool('mousedown', '1');
      for (const [px, py] of [[70, 70], [90, 90], [150, 150], [Math.round(x / 2), Math.round(y / 2)], [x, y]]) {
        xdotool('mousemove', '--sync', String(px), String(py));
        await sleep(150);
      }
      await sleep(500);
      if (!release) {
        for (const [px, py] of [[150, 150], [60, 60]]) {
          xdotool('mousemove', '--sync', String(px), String(py));
          await sleep(150);
        }
      }
      xdotool('mouseup', '1');
      await Promise.race([ended, sleep(10000)]);
    },
    stop() {
      child.stdin.end();
    },
  };
}

// `paths` dragged from a fresh source window and dropped on the middle of the element `css` of the console's page
// (the window has no decorations under Xvfb: its position plus the element's page position is the screen point).
export async function dropOnElement(d, css, paths, env = process.env) {
  const source = await startDragSource(paths, env);
  try {
    const win = await d.wd('GET', '/window/rect');
    const at = await d.exec(`const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }`, css);
    await source.drag(Math.round(win.x + at.x), Math.round(win.y + at.y));
  } finally {
    source.stop();
  }
}
