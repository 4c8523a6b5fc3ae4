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
  const seen = { ready: false, action: null, ends: 0 };
  readline.createInterface({ input: child.stdout }).on('line', (l) => {
    if (l === 'ready') seen.ready = true;
    else if (l === 'end') seen.ends += 1;
    else if (l.startsWith('action ')) seen.action = Number(l.slice(7));
  });
  const until = async (ok, ms) => {
    const end = Date.now() + ms;
    while (!ok() && Date.now() < end) await sleep(50);
    return ok();
  };
  if (!(await until(() => seen.ready, 15000))) throw new Error('the drag source did not start');
  return {
    // Presses on the source, moves in steps to (x, y), waits there until the console has agreed to take the files
    // and `over()` (if given) tells that the page has the drag where it should, then releases there, or back over
    // the source (a drag that only passes over the target). Resolves when the drag has ended.
    async drag(x, y, { release = true, over = null } = {}) {
      const ends = seen.ends;
      seen.action = null;
      xdotool('mousemove', '--sync', '60', '60');
      xdotool('mousedown', '1');
      try {
        for (const [px, py] of [[70, 70], [90, 90], [150, 150], [Math.round(x / 2), Math.round(y / 2)], [x, y]]) {
          xdotool('mousemove', '--sync', String(px), String(py));
          await sleep(150);
        }
        // A release before the console's answer reaches the source is cancelled by GTK, so a busy console would
        // otherwise see no drop at all.
        if (!(await until(() => !!seen.action, 20000))) {
          throw new Error(seen.action === null ? 'no drag began on the source window' : `the console did not take the drag at (${x}, ${y}) within 20 s`);
        }
        // GTK sends no new position while it waits for the console's answer to the last one, and does not send
        // the pointer's latest place once the answer comes: a busy console may hold an earlier point of the way
        // (one beside the target) until the pointer moves again, so it is moved by a pixel until the page has it.
        const end = Date.now() + 20000;
        for (let n = 1; over && !(await over()); n += 1) {
          if (Date.now() > end) throw new Error(`the page did not see the drag at (${x}, ${y}) within 20 s`);
          xdotool('mousemove', '--sync', String(x + (n % 2)), String(y));
          await sleep(300);
        }
        if (!release) {
          for (const [px, py] of [[150, 150], [60, 60]]) {
            xdotool('mousemove', '--sync', String(px), String(py));
            await sleep(150);
          }
        }
      } finally {
        xdotool('mouseup', '1');
        await until(() => seen.ends > ends, 10000);
      }
    },
    stop() {
      child.stdin.end();
    },
  };
}

// `paths` dragged from a fresh source window and dropped on the middle of the element `css` of the console's page
// (the window has no decorations under Xvfb: its position plus the element's page position is the screen point).
export async function dropOnElement(d, css, paths, env = process.env) {
  // The last drag position the page was given: the release waits until it lies on the element.
  const heard = await d.run(`window.__dragAt = null; window.__dragAtHeard ??= await v.event.listen('vornale://drag-over', (e) => (window.__dragAt = e.payload.position));`);
  if (heard.err !== undefined) throw new Error(heard.err);
  const onElement = () =>
    d.exec(`const p = window.__dragAt, r = document.querySelector(arguments[0])?.getBoundingClientRect(), k = window.devicePixelRatio || 1;
      return !!p && !!r && p.x / k >= r.left && p.x / k <= r.right && p.y / k >= r.top && p.y / k <= r.bottom`, css);
  const source = await startDragSource(paths, env);
  try {
    const win = await d.wd('GET', '/window/rect');
    const at = await d.exec(`const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }`, css);
    await source.drag(Math.round(win.x + at.x), Math.round(win.y + at.y), { over: onElement });
  } finally {
    source.stop();
  }
}
