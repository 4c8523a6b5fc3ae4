#!/usr/bin/env node
// The drive and backup pages under load, in the real console, run by hand under a virtual display:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node bench/backup_drive_pages.mjs
//       [--console build/console/src/vornale-console] [--files 20000] [--gib 1] [--skip download]
// 1. Drive at --files files (tiny PNGs put into the store's files/ and taken in by a rescan): the time from a page
//    change to the next painted grid (the list reply included), how many thumbnails the grid loaded against the
//    cards in view, and the web process's resident memory.
// 2. Push dialog over 200 instances on 10 boxes: open to the painted table (every box answered), keystroke in the
//    search field to the painted filtered table (p50 / p95), and a 300 px scroll of the table to its painted rows.
//    The console picks its painting path by the OpenGL it finds (the CPU one under Xvfb's software rasteriser);
//    VORNALE_RENDERING=gpu or =cpu in the environment forces either, to compare them.
// 3. A --gib GiB package downloaded as the backup page's task against the same download called bare from the
//    page (MB/s and their ratio), and the main thread's busy time per progress message during the task (a 20 ms
//    timer's lateness summed, less its lateness over an idle span of the same length, divided by the messages:
//    one per MiB).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from '../console/tests/shell/e2e/loopback.mjs';
import { chooserSettings, pickPath } from '../console/tests/shell/e2e/gtk_input.mjs';
import { endRun, openSignedIn, privateHomeEnv, startSim } from '../console/tests/shell/e2e/run_support.mjs';
import { Driver, sleep } from '../console/tests/shell/e2e/webdriver_client.mjs';
import { cpuSeconds, descendants } from './process_cpu.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => (argv.includes(`--${name}`) ? argv[argv.indexOf(`--${name}`) + 1] : fallback);
const CONSOLE = path.resolve(opt('console', path.join(root, 'build/console/src/vornale-console')));
const FILES = Number(opt('files', '20000'));
const GIB = Number(opt('gib', '1'));
// --skip download: leave out the download part (the drive and push parts take a few minutes alone).
const SKIP = opt('skip', '').split(',');

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const ms = (x) => `${x.toFixed(1)} ms`;

// The resident memory of the web process started under this driver (other runs may have their own).
function webProcessRss(ancestor) {
  const parent = new Map();
  const names = new Map();
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      names.set(pid, stat.slice(stat.indexOf('(') + 1, close));
      parent.set(pid, stat.slice(close + 2).split(' ')[1]);
    } catch {
      /* gone meanwhile */
    }
  }
  const under = (pid) => {
    for (let p = pid; p && p !== '1'; p = parent.get(p)) if (p === String(ancestor)) return true;
    return false;
  };
  const web = [...names].find(([pid, n]) => n.startsWith('WebKitWebProces') && under(pid));
  if (!web) return null;
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${web[0]}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : null;
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-bench-pages-'));
const dl = path.join(home, 'downloads');
fs.mkdirSync(dl);
const sim = await startSim(path.join(root, 'sim/bin/sim.mjs'), 3600);
const member = await sim.call('POST', '/member', {});
const hosts = [];
for (let b = 0; b < 10; b += 1) {
  const apiPort = await freePort();
  const box = await sim.call('POST', '/boxes', { apiPort, agent: false, model: 'c1-sim' });
  await sim.call('POST', `/boxes/${box.ip}/android`, {
    op: 'add',
    instances: Array.from({ length: 20 }, (_, i) => ({ name: `phone-${b}-${i}`, indexNum: (i % 12) + 1, status: i < 12 ? 'running' : 'exited' })),
  });
  hosts.push({ id: box.deviceId, name: `box-${b}`, ip: box.ip, port: apiPort, deviceId: box.deviceId });
}
await sim.call('POST', `/boxes/${hosts[0].ip}/backups`, { op: 'seed', name: 'big.tar.gz', size: GIB * 1024 ** 3, seed: 9 });

const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
chooserSettings(env);
const d = new Driver(await freePort(), 30 * 60000);
const driverProcess = spawn('WebKitWebDriver', [`--port=${d.port}`], { env, cwd: home, stdio: ['ignore', 'inherit', 'inherit'] });
const visible = (css) => d.exec(`const e = document.querySelector(arguments[0]); return !!e && e.offsetParent !== null`, css);
const page = async (body, ...a) => {
  const r = await d.run(body, ...a);
  if (r.err !== undefined) throw new Error(r.err);
  return r.ok;
};
const toastSeen = (want, timeoutMs) =>
  d.waitFor(want, async () => d.exec(`return [...document.querySelectorAll('.el-message__content')].some((e) => e.textContent.includes(arguments[0])) || null`, want), timeoutMs);
// In the page: resolves after the frame that follows the condition holding.
const FRAME = `const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const until = async (f, limit = 20000) => { const end = performance.now() + limit; while (!f()) { if (performance.now() > end) throw new Error('timed out'); await frame(); } await frame(); };`;

try {
  await openSignedIn(d, CONSOLE);
  await d.wd('POST', '/timeouts', { script: 30 * 60000 });
  await page(`await window.__vornaleBoxes.cloud().replaceHosts(arguments[0]);`, hosts);

  // 1. Drive at FILES files.
  await d.exec(`location.hash = '#/cloud/drive'`);
  await d.waitFor('the drive page', async () => visible('[data-test=root]'), 30000);
  // The root shows once the drive's configuration is read.
  const store = await d.waitFor('the storage root', async () => {
    const t = await d.exec(`return document.querySelector('[data-test=root]').getAttribute('title') || ''`);
    return path.isAbsolute(t) ? t : null;
  }, 30000);
  const png = path.join(home, 'one.png');
  spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=green:s=32x32', '-frames:v', '1', png]);
  const bytes = fs.readFileSync(png);
  fs.mkdirSync(path.join(store, 'files'), { recursive: true });
  for (let i = 0; i < FILES; i += 1) fs.writeFileSync(path.join(store, 'files', `f${String(i).padStart(5, '0')}.png`), Buffer.concat([bytes, Buffer.from(String(i))]));
  await d.exec(`document.querySelector('[data-test=open-settings]').click()`);
  await d.waitFor('the settings dialog', async () => visible('[data-test=rescan]'), 10000);
  const scanStart = Date.now();
  await d.exec(`document.querySelector('[data-test=rescan]').click()`);
  await toastSeen('扫描完成', 30 * 60000);
  console.log(`drive: rescan took in ${FILES} files in ${((Date.now() - scanStart) / 1000).toFixed(1)} s`);
  await d.exec(`[...document.querySelectorAll('.el-dialog__headerbtn')].filter((e) => e.offsetParent !== null).forEach((e) => e.click())`);
  await d.waitFor('the pages', async () => d.exec(`return document.querySelectorAll('.el-pager li').length > 1 || null`), 60000);
  await sleep(2000);
  const pageChanges = [];
  const gridInDom = [];
  for (let i = 0; i < 12; i += 1) {
    const r = await page(`${FRAME}
        const first = () => document.querySelector('.file-card')?.getAttribute('data-test');
        const before = first();
        // When the new cards are in the document (the list reply and the page's own script), before any paint.
        let inDom = null;
        const grid = document.querySelector('[data-test=grid]');
        const seen = new MutationObserver(() => { if (inDom === null && first() && first() !== before) inDom = performance.now(); });
        seen.observe(grid, { childList: true, subtree: true, attributes: true });
        const t0 = performance.now();
        const next = document.querySelector('.el-pagination .btn-next');
        (next.disabled ? document.querySelector('.el-pager li') : next).click();
        await until(() => first() && first() !== before, 60000);
        const painted = performance.now() - t0;
        seen.disconnect();
        return { painted, inDom: (inDom ?? t0) - t0 };`);
    pageChanges.push(r.painted);
    gridInDom.push(r.inDom);
    await sleep(300);
  }
  console.log(`drive: page change to painted grid p50 ${ms(pct(pageChanges, 50))}, p95 ${ms(pct(pageChanges, 95))}, max ${ms(Math.max(...pageChanges))} (${pageChanges.length} changes); new cards in the document p50 ${ms(pct(gridInDom, 50))}`);
  await sleep(2000);
  const thumbs = await d.exec(`const cards = [...document.querySelectorAll('.file-card')];
    const inView = (e) => { const r = e.getBoundingClientRect(); return r.bottom > 0 && r.top < innerHeight && r.right > 0 && r.left < innerWidth; };
    const grid = document.querySelector('[data-test=grid]');
    const gridView = (e) => { const g = grid.getBoundingClientRect(); const r = e.getBoundingClientRect(); return inView(e) && r.bottom > g.top && r.top < g.bottom; };
    const imgs = cards.map((c) => c.querySelector('img[data-test=thumb]')).filter(Boolean);
    return { cards: cards.length, inView: cards.filter(gridView).length, loaded: imgs.filter((i) => i.complete && i.naturalWidth > 0).length,
      requested: performance.getEntriesByType('resource').filter((e) => /thumb/i.test(e.name)).length };`);
  console.log(`drive: grid of ${thumbs.cards} cards, ${thumbs.inView} in view, ${thumbs.loaded} thumbnails loaded (resource entries naming a thumbnail: ${thumbs.requested})`);
  console.log(`drive: web process RSS ${webProcessRss(driverProcess.pid)?.toFixed(0) ?? '?'} MiB`);

  // 2. Push dialog over 200 instances on 10 boxes.
  await d.exec(`document.querySelector('.file-card').click()`);
  await d.waitFor('the push button', async () => visible('[data-test=push]'), 10000);
  const opens = [];
  for (let i = 0; i < 5; i += 1) {
    opens.push(
      await page(`${FRAME}
        const t0 = performance.now();
        document.querySelector('[data-test=push]').click();
        // Every box answered (the table draws only the rows in view, so rows are not counted).
        const head = () => document.querySelector('[data-test=push-head]')?.textContent || '';
        await until(() => head().includes('已连接 ' + arguments[0] + '/' + arguments[0]) && document.querySelectorAll('[data-test=push-table] tbody tr').length > 0, 25000);
        return performance.now() - t0;`, hosts.length),
    );
    if (i < 4) {
      await d.exec(`[...document.querySelectorAll('.el-dialog__headerbtn')].filter((e) => e.offsetParent !== null).forEach((e) => e.click())`);
      await sleep(800);
    }
  }
  console.log(`push dialog: open to a painted table (all 10 boxes answered) p50 ${ms(pct(opens, 50))}, max ${ms(Math.max(...opens))} (box lists read each time)`);
  // CPU of the console and every process under it (web, network), whichever threads paint and composite.
  const consoleCpu = () => descendants(driverProcess.pid).filter((p) => !p.comm.startsWith('WebKitWebDrive')).reduce((n, p) => {
    try {
      return n + cpuSeconds(p.pid);
    } catch {
      return n; // gone meanwhile
    }
  }, 0);
  const keysCpu0 = consoleCpu();
  const keys = await page(`${FRAME}
    const input = document.querySelector('input[data-test=push-search]');
    const rows = () => document.querySelectorAll('[data-test=push-table] tbody tr').length;
    const out = [];
    const script = [];
    for (const text of ['phone-3-1', '#5 box']) {
      for (const value of [...[...text].map((_, i) => text.slice(0, i + 1)), ...[...text].map((_, i) => text.slice(0, text.length - i - 1))]) {
        const t0 = performance.now();
        input.value = value;
        input.dispatchEvent(new Event('input', { bubbles: true }));
        // The page's own script (the filter and the re-render) ends before the next task runs.
        await new Promise((r) => setTimeout(r, 0));
        script.push(performance.now() - t0);
        await frame();
        await frame();
        out.push(performance.now() - t0);
      }
    }
    return { out, script };`);
  const keysCpu = consoleCpu() - keysCpu0;
  const scrolls = await page(`${FRAME}
    const box = document.querySelector('[data-test=push-table]');
    const out = [];
    for (let i = 0; i < 20; i += 1) {
      const t0 = performance.now();
      box.scrollTop = i % 10 === 9 ? 0 : box.scrollTop + 300;
      await frame();
      await frame();
      out.push(performance.now() - t0);
    }
    return out;`);
  console.log(`push dialog: a 300 px scroll of the table to the painted rows p50 ${ms(pct(scrolls, 50))}, p95 ${ms(pct(scrolls, 95))} (${scrolls.length} scrolls)`);
  console.log(`push dialog: keystroke to painted filtered table p50 ${ms(pct(keys.out, 50))}, p95 ${ms(pct(keys.out, 95))} (${keys.out.length} keystrokes); script part p50 ${ms(pct(keys.script, 50))}, p95 ${ms(pct(keys.script, 95))}; CPU of the console's processes ${ms((keysCpu * 1000) / keys.out.length)} a keystroke`);
  await d.exec(`[...document.querySelectorAll('.el-dialog__headerbtn')].filter((e) => e.offsetParent !== null).forEach((e) => e.click())`);

  if (!SKIP.includes('download')) {
    // 3. The package downloaded bare from the page, then as the backup page's task.
    const size = GIB * 1024 ** 3;
    const bareDir = path.join(home, 'bare');
    fs.mkdirSync(bareDir);
    const bareSecs = await page(`const t0 = performance.now();
      await window.__vornaleBoxes.boxApi.downloadBackupToDir({ host: arguments[0], name: 'big.tar.gz', destDir: arguments[1], transferId: 'bench-bare' }, () => {});
      return (performance.now() - t0) / 1000;`, hosts[0], bareDir).catch((e) => {
      console.log(`bare download failed: ${e.message}`);
      return null;
    });
    fs.rmSync(bareDir, { recursive: true, force: true });
    await d.exec(`location.hash = '#/cloud/backup'`);
    await d.waitFor('the package', async () => visible('[data-test="download-big.tar.gz"]'), 30000);
    // The timer's lateness with nothing to do first: on a loaded machine it is not all the page's own work.
    const startLag = () =>
      d.exec(`window.__lag = { busy: 0, stop: false, t0: performance.now() }; let last = performance.now();
        const tick = () => { const now = performance.now(); window.__lag.busy += Math.max(0, now - last - 20); last = now; if (!window.__lag.stop) setTimeout(tick, 20); };
        setTimeout(tick, 20);`);
    const stopLag = () => d.exec(`window.__lag.stop = true; return { busy: window.__lag.busy, span: performance.now() - window.__lag.t0 }`);
    await startLag();
    await sleep(10000);
    const idle = await stopLag();
    await d.exec(`document.querySelector('[data-test="download-big.tar.gz"]').click()`);
    await pickPath('选择备份包保存目录', dl, { folder: true });
    await startLag();
    const t0 = Date.now();
    await d.waitFor('the saved package', async () => d.exec(`return document.body.innerText.includes('已保存到') || null`), 30 * 60000);
    const taskSecs = (Date.now() - t0) / 1000;
    const lag = await stopLag();
    const busy = Math.max(0, lag.busy - (idle.busy / idle.span) * lag.span);
    const mb = (secs) => size / 1024 ** 2 / secs;
    console.log(`download ${GIB} GiB: page task ${mb(taskSecs).toFixed(0)} MB/s (${taskSecs.toFixed(1)} s, from the chosen folder to 已保存到)` +
      (bareSecs ? `, bare ${mb(bareSecs).toFixed(0)} MB/s (${bareSecs.toFixed(1)} s), ratio ${(bareSecs / taskSecs).toFixed(2)}` : ''));
    // The task's own record, start to end: without the chooser's closing and this driver's polling.
    const record = await page(`const tasks = (await window.__vornaleGestures()).tasks.tasks;
      const t = [...tasks].reverse().find((x) => x.type === 'download-backup');
      return t && t.endTime ? (t.endTime - t.startTime) / 1000 : null;`).catch(() => null);
    if (record && bareSecs) console.log(`download: the task's own record ${record.toFixed(1)} s = ${mb(record).toFixed(0)} MB/s, ratio to bare ${(bareSecs / record).toFixed(2)}`);
    console.log(`download: timer lateness ${lag.busy.toFixed(0)} ms during the task, ${((idle.busy / idle.span) * lag.span).toFixed(0)} ms expected idle`);
    console.log(`download: main thread busy ${busy.toFixed(0)} ms over ${size / 1024 ** 2} progress messages = ${(busy / (size / 1024 ** 2)).toFixed(3)} ms a message`);
  }
} catch (e) {
  console.log(`bench broke: ${e.stack || e}`);
} finally {
  fs.rmSync(dl, { recursive: true, force: true });
  await endRun({ d, driverProcess, sim, home });
}
