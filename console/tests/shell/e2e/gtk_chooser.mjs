// The GTK file chooser as a user answers it: wait for its window, then Ctrl+L, the path and Enter (again when a
// loaded machine lost the keys before the location field was up).
import { spawnSync } from 'node:child_process';
import { sleep } from './webdriver_client.mjs';

export async function answerChooser(d, env, windowName, file, open) {
  const xdo = (...a) => spawnSync('xdotool', a, { env, encoding: 'utf8' });
  const chooserWindow = () => xdo('search', '--onlyvisible', '--name', windowName).stdout.trim().split('\n')[0] || null;
  await open();
  const win = await d.waitFor('the file chooser', async () => chooserWindow(), 20000);
  for (let attempt = 0; attempt < 4 && chooserWindow(); attempt += 1) {
    xdo('windowfocus', '--sync', win);
    await sleep(800);
    xdo('key', '--clearmodifiers', 'ctrl+l');
    await sleep(500);
    xdo('key', '--clearmodifiers', 'ctrl+a');
    xdo('type', '--delay', '20', file);
    await sleep(500);
    xdo('key', 'Return');
    await d.waitFor('the chooser to close', async () => (chooserWindow() ? null : true), 6000).catch(() => undefined);
  }
  if (chooserWindow()) throw new Error(`the chooser did not take ${file}`);
}
