// End-to-end run of one operator's day in the real console, started the demo's way: `scripts/demo --world-only`
// builds the simulated world (the member service, a box whose container API runs three streaming instances, the
// vendor's image list and an account with seats for the box, a release service offering a newer version) and an
// install folder holding a copy of the console, which runs from there with the environment the demo prints. The
// day: sign in, add the box, the live wall, an instance created in a free slot (it appears and streams), renamed,
// reset, copied, backed up and restored, the update check, and every menu page, with no error toast all day; at
// its end 立即更新 installs the offered package and the console restarts from the install folder with its
// interface back (seen through a second driver attached to the restarted program). Run (as root) under
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node operator_day_e2e.mjs --console <binary>
//     --repo <sources> --out <folder> [--driver D]
// Everything talks to loopback only.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { devicesPage } from './devices_page.mjs';
import { lifecyclePage } from './lifecycle_page.mjs';
import { freePort } from './loopback.mjs';
import { pageActions } from './page_actions.mjs';
import { cliArgs, endRun, privateHomeEnv, reportBreak, secretServiceFor, Tally } from './run_support.mjs';
import { Driver } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const REPO = path.resolve(args.repo);
const DRIVER = args.driver || 'WebKitWebDriver';
const OUT = args.out ? path.resolve(args.out) : null;
const ADB = '/usr/bin/adb';

const tally = new Tally();
const check = tally.check;

// The demo's world: its settings (the first line it prints) and the process, which stops when its input closes.
async function startWorld() {
  const child = spawn(process.execPath, [path.join(REPO, 'scripts/demo'), '--world-only', `--console=${CONSOLE}`], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`scripts/demo exited (${code})`)));
  });
  return { child, world: JSON.parse(line) };
}

// The console the driver started: its process and the address of its automation server, which the driver hands
// over in the environment (a restarted program keeps it).
function consoleUnder(driverPid) {
  const kids = fs.readFileSync(`/proc/${driverPid}/task/${driverPid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  for (const pid of kids) {
    const vars = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
    const server = vars.find((v) => v.startsWith('WEBKIT_INSPECTOR_SERVER='))?.slice('WEBKIT_INSPECTOR_SERVER='.length);
    if (server) return { pid, server };
  }
  return null;
}
const programOf = (pid) => {
  try {
    return fs.readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return null;
  }
};
// "8.4 MB" as the updater dialog writes a package's size of at least 1 MiB.
const megabytes = (bytes) => `${(bytes / (1024 * 1024)).toFixed(1)} MB`;

async function main() {
  if (process.getuid?.() !== 0) {
    console.log('the demo world needs root (its instances are namespaces)');
    process.exit(1);
  }
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-day-e2e-'));
  const { child: demo, world } = await startWorld();
  const { box } = world;
  const control = async (method, p, body) => {
    const res = await fetch(world.control + p, { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${p}: ${json.error}`);
    return json;
  };
  const boxCall = async (method, p) => (await fetch(`http://${box.ip}:${box.port}${p}`, { method })).json();
  const records = async () => (await boxCall('GET', '/android?running=false')).data.list;
  const record = async (name) => (await records()).find((r) => r.name === name);
  const boxRequests = () => control('GET', `/boxes/${box.ip}/requests`);

  const adbPort = String(await freePort());
  const env = privateHomeEnv(home, { ...world.env, ANDROID_ADB_SERVER_PORT: adbPort, VORNALE_STREAM_TRACE_DIR: path.join(home, 'trace') });
  // The vendor account's password digest goes into a keyring of this run.
  await secretServiceFor(env, home, false);
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const { js, hash, text, page, invoke, slide, closeToasts, finished } = lifecyclePage(d, () => box);
  let after = null; // the driver attached to the restarted console, and its process
  let consolePid = 0;
  const cardCss = (slot) => `[data-test=wall] [data-slot-key="${hostId()}#${slot}"]`;
  const { cardMenu, choose, visible, waitVisible } = devicesPage(d, cardCss);
  const rowCss = (slot) => `[data-test=scope-row][data-slot-key="${hostId()}#${slot}"]`;
  // The box's block of the tree opens on a click of its row, and lists every instance of the box.
  const rowShown = async (slot) => {
    const block = `[data-host-id="${hostId()}"]`;
    await waitVisible(`${block} [data-test=scope-box]`, 30000);
    if (!(await visible(`${block} [data-test=scope-row]`))) await d.click(`${block} [data-test=scope-box]`);
    await waitVisible(rowCss(slot), 30000);
  };
  const rowMenu = async (slot, ...keys) => {
    await rowShown(slot);
    await js(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
      document.querySelector(arguments[0]).dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 20, clientY: r.top + 10 }))`, rowCss(slot));
    await choose(...keys);
  };
  // A running instance's row ticked: its slot joins the wall.
  const tickRow = async (slot) => {
    await rowShown(slot);
    await d.waitFor(`slot ${slot} running in the tree`, async () => js(`const i = document.querySelector(arguments[0] + ' .el-checkbox input'); return i && !i.disabled || null`, rowCss(slot)), 30000);
    if (!(await js(`return document.querySelector(arguments[0] + ' .el-checkbox input').checked`, rowCss(slot)))) await d.click(`${rowCss(slot)} .el-checkbox input`);
    await d.waitFor(`the slot-${slot} card`, async () => js(`return !!document.querySelector(arguments[0]) || null`, cardCss(slot)), 15000);
  };
  let boxId = '';
  const hostId = () => boxId;

  // Pictures painted per stream (the viewers' trace marks), since a time.
  const traceFile = path.join(home, 'trace', 'stream-trace.log');
  const painted = (since) => {
    const lines = fs.existsSync(traceFile) ? fs.readFileSync(traceFile, 'utf8').split('\n') : [];
    return new Set(lines.filter((l) => l.includes(' ph=fe_paint ') && Number(/^ts=(\d+)/.exec(l)?.[1] ?? 0) >= since).map((l) => /key=(\S+)/.exec(l)?.[1]));
  };
  const keyOf = (slot) => `${box.ip}:${29900 + 100 * slot}`;
  const streams = (what, slots, since, ms = 90000) =>
    d.waitFor(what, async () => (slots.every((s) => painted(since).has(keyOf(s))) ? true : null), ms).then(
      () => true,
      () => false,
    );
  // Every error toast the page shows, from the first page on.
  const watchErrors = () =>
    js(`if (!window.__errorToasts) {
      window.__errorToasts = [];
      const seen = new WeakSet();
      new MutationObserver(() => {
        for (const e of document.querySelectorAll('.el-message--error, .el-notification')) {
          if (seen.has(e)) continue;
          seen.add(e);
          if (e.classList.contains('el-notification') && !e.querySelector('.el-notification--error')) continue;
          window.__errorToasts.push({ t: Date.now(), hash: location.hash, text: e.innerText.trim() });
        }
      }).observe(document.body, { childList: true, subtree: true });
    }`);
  const errorsSince = async (t) => (await js('return window.__errorToasts || []')).filter((e) => e.t >= t);
  const toast = (what, want, ms = 60000) =>
    d.waitFor(what, async () => ((await js(`return [...document.querySelectorAll('.el-message')].map((e) => e.innerText)`)).some((x) => x.includes(want)) ? true : null), ms).then(
      () => true,
      () => false,
    );

  const dayStart = Date.now();
  try {
    await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
    await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: world.install.program, args: ['--automation'] } } });
    await d.waitFor('the sign-in page', async () => (await hash()).startsWith('#/auth/login'), 30000);
    await d.waitFor('the start screen to leave', async () => js(`return !document.getElementById('startup')`), 15000);
    await watchErrors();

    // --- sign in with the account the demo prints ----------------------------------------------------------------
    await d.type('input[data-test=target]', world.signIn.account);
    await d.type('input[data-test=password]', world.signIn.password);
    await d.click('button[data-test=login]');
    const signedIn = await d.waitFor('signed in', async () => !(await hash()).startsWith('#/auth/login'), 20000).then(() => true, () => false);
    check(`${world.signIn.account} signs in`, signedIn, await hash());
    await d.waitFor('the settings hint', () => visible('button[data-test=setting-guide-ok]'), 5000).then(() => d.click('button[data-test=setting-guide-ok]'), () => undefined);

    // --- 20 s after signing in, the console's own check offers the newer version (waited for here: its dialog would
    // cover whatever step came next) ---------------------------------------------------------------------------------
    const updaterText = () => js(`const e = [...document.querySelectorAll('[data-test=updater-dialog]')].find((x) => x.offsetParent !== null); return e ? e.closest('.el-dialog').innerText : ''`);
    const offered = (ms) =>
      d.waitFor('the updater dialog', async () => {
        const t = await updaterText();
        return t.includes(`发现新版本 v${world.releases.offered}`) && t.includes('演示版本') ? t : null;
      }, ms).catch((e) => String(e));
    const silent = await offered(60000);
    const size = `包大小 ${megabytes(world.releases.offeredBytes)}`;
    check(`the start-up check offers v${world.releases.offered} with its notes and size (${size})`, silent.includes(size) && silent.includes('立即更新'), silent);
    for (const b of await js(`return [...document.querySelectorAll('[data-test=updater-later]')].filter((e) => e.offsetParent !== null).slice(0, 1)`)) await d.click(b);
    await d.waitFor('the updater dialog to close', async () => !(await updaterText()) || null, 10000);

    // --- add the box on the settings page, by hand ---------------------------------------------------------------
    await js(`location.hash = '#/cloud/settings'`);
    await waitVisible('[data-test=open-scan]', 20000);
    await d.click('[data-test=open-scan]');
    await waitVisible('[data-test=scan-manual]');
    await d.click('[data-test=scan-manual] .el-collapse-item__header');
    // The fields take typing once the section has opened.
    const typeInto = (css, value) => d.waitFor(`typing into ${css}`, () => d.type(css, value).then(() => true), 10000);
    await typeInto('input[data-test=manual-name]', 'demo box');
    await typeInto('input[data-test=manual-ip]', box.ip);
    await typeInto('[data-test=manual-port] input', String(box.port));
    await d.click('[data-test=manual-add]');
    const added = await d
      .waitFor('the added note', async () => ((await js(`return document.querySelector('[data-test=scan-message]')?.innerText || ''`)).includes(`${box.ip} 已添加`) ? true : null), 15000)
      .then(() => true, () => false);
    const hosts = await page(`return await window.__VORNALE__.core.invoke('list_hosts', {});`);
    const host = (hosts ?? []).find((h) => h.ip === box.ip && Number(h.port) === box.port);
    check(`the box is added (${box.ip} 已添加) and kept by the console`, added && !!host, hosts);
    boxId = host?.id ?? `${box.ip}:${box.port}`;
    for (const b of await js(`return [...document.querySelectorAll('[data-test=scan-cancel]')].filter((e) => e.offsetParent !== null).slice(0, 1)`)) await d.click(b);

    // --- the live wall: the box ticked in 显示范围, 实时预览 on ----------------------------------------------------------
    await js(`location.hash = '#/cloud/devices'`);
    const boxRow = `[data-host-id="${boxId}"] [data-test=scope-box]`;
    await d.waitFor('the box in the scope tree', async () => js(`return (document.querySelector(arguments[0])?.innerText || '').includes('在跑 3/3') || null`, boxRow), 30000);
    await d.click(`${boxRow} .el-checkbox input`);
    const cards = await d
      .waitFor('the three cards', async () => js(`return [1, 2, 3].every((s) => !!document.querySelector(arguments[0].replace('#N', '#' + s))) || null`, cardCss('N')), 30000)
      .then(() => true, () => false);
    check('ticking the box puts demo01–demo03 on the wall', cards, await js(`return [...document.querySelectorAll('[data-test=wall] [data-slot-key]')].map((e) => e.dataset.slotKey)`));
    const liveAt = Date.now();
    await d.click('[data-test=live-toggle] input');
    check('实时预览 paints the three instances', await streams('three live tiles', [1, 2, 3], liveAt), [...painted(liveAt)]);

    // --- create an instance in the first free slot; it appears, starts and streams ----------------------------------
    await closeToasts();
    await d.click({ css: '.devices-page__heading button', text: '创建云机' });
    await waitVisible('[data-test=create-dialog]', 15000);
    await d.waitFor('the images', async () => js(`return !document.querySelector('[data-test=create-summary]').innerText.includes('正在加载镜像') || null`), 20000);
    const slot4 = await d
      .waitFor('slot 4 preselected', async () => js(`const b = document.querySelector('[data-test=create-slot][data-slot="4"]'); return b && /is-on/.test(b.className) || null`), 10000)
      .then(() => true, () => false);
    check('the first free slot (4) is preselected', slot4, await js(`return document.querySelector('[data-test=create-slots]').innerText`));
    // The image picker offers the vendor's V3 images built for the box's model family, and no other.
    await d.click('[data-test=create-dialog] [data-test=mirror-trigger]');
    const offeredImages = await d
      .waitFor('the image list', async () => {
        const names = await js(`return [...document.querySelectorAll('[data-test=mirror-item]')].filter((e) => e.offsetParent !== null).map((e) => e.innerText.split('\\n')[0].trim())`);
        const counts = await js(`return [...document.querySelectorAll('.mirror-picker__versions li')].filter((e) => e.offsetParent !== null).map((e) => Number(e.querySelector('span')?.innerText || 0))`);
        return names.length ? { names, total: counts.reduce((a, b) => a + b, 0) } : null;
      }, 10000)
      .catch(() => null);
    check('镜像 offers the two P1 V3 images', offeredImages?.total === 2 && offeredImages.names.every((n) => n.startsWith('QLMOS-P1-')), offeredImages);
    await d.click('[data-test=create-dialog] [data-test=mirror-trigger]');
    await d.type('input[data-test=create-name]', 'demo04');
    await d.click('[data-test=create-model] button');
    await d.click('[data-test=model-picker] [data-model-id]:not(.is-disabled):not([disabled])');
    await d.waitFor('an enabled 创建', async () => js(`return !document.querySelector('[data-test=create-go]').disabled || null`), 15000).catch(async () => {
      throw new Error(`create blocked: ${await js(`return document.querySelector('[data-test=create-summary]').innerText`)}`);
    });
    await d.click('[data-test=create-go]');
    const created = await finished('the create task', 'create-cloud', 90000);
    check('the create task ends 成功', created?.status === 'success', created);
    const made = await record('demo04');
    check('the box holds demo04 in slot 4, not started', made?.indexNum === 4 && made?.status === 'created', made);
    // A stopped instance is a row of the tree, started from its menu, then ticked onto the wall.
    const startAt = Date.now();
    await rowMenu(4, 'deviceControl', 'start');
    check('开机 starts it', await toast('the start toast', '开机完成：成功 1/1 台', 30000), await text());
    await tickRow(4);
    check('demo04 streams on the wall', await streams('the slot-4 tile', [4], startAt), [...painted(startAt)]);

    // --- rename: a display name of this console -------------------------------------------------------------------
    await closeToasts();
    await cardMenu(4, 'deviceControl', 'rename');
    await waitVisible('[data-test=rename-dialog] input[data-test=rename-input]');
    // The field holds the current name: emptied as a user would (select all, delete), then typed.
    await d.wd('POST', `/element/${await d.element('[data-test=rename-dialog] input[data-test=rename-input]')}/value`, { text: '\uE009a\uE009\uE017客服-04' });
    await d.click('[data-test=rename-save]');
    const renamed = await toast('the rename toast', '显示名称已保存', 15000);
    const cardName = await d
      .waitFor('the new name on the card', async () => js(`const e = document.querySelector(arguments[0] + ' .device-card__name'); return e && e.innerText.trim() === '客服-04' ? e.innerText : null`, cardCss(4)), 10000)
      .catch(() => null);
    check('重命名 shows 客服-04 on the card', renamed && !!cardName, cardName);

    // --- reset: wiped and started again, streaming -----------------------------------------------------------------
    await closeToasts();
    await control('POST', `/boxes/${box.ip}/backups`, { op: 'files', name: 'demo04', files: { 'DCIM/before-reset.txt': 'x' } });
    const resetAt = Date.now();
    await cardMenu(4, 'deviceControl', 'reset');
    await slide('[data-test=reset-dialog]');
    const wiped = await d.waitFor('the reset', async () => ((await record('demo04'))?.wipes === 1 ? true : null), 30000).then(() => true, () => false);
    const files = await control('POST', `/boxes/${box.ip}/backups`, { op: 'read', name: 'demo04' });
    check('重置 wipes demo04 and starts it again', wiped && !files['DCIM/before-reset.txt'] && (await record('demo04'))?.status === 'running', { files, rec: await record('demo04') });
    check('the reset instance streams again', await streams('the reset tile', [4], resetAt), [...painted(resetAt)]);

    // --- copy into slot 5: the copy starts there and streams -------------------------------------------------------
    await closeToasts();
    const copyAt = Date.now();
    await cardMenu(4, 'deviceControl', 'copy');
    await d.waitFor('the copy dialog', async () => js(`const e = document.querySelector('[data-test=copy-dialog]'); return !!e && !!e.offsetParent && document.querySelectorAll('[data-test=copy-slot]').length >= 24 || null`), 15000);
    // Slot 5 alone, whichever the dialog chose first.
    for (const b of await js(`return [...document.querySelectorAll('[data-test=copy-slot]')].filter((b, i) => b.classList.contains('is-on') !== (i + 1 === 5))`)) await d.click(b);
    const chosen = await js(`return [...document.querySelectorAll('[data-test=copy-slot].is-on')].map((b) => b.innerText.trim())`);
    check('the copy goes to slot 5 alone', chosen.length === 1 && chosen[0].startsWith('5'), chosen);
    await d.waitFor('the copy button', async () => js(`return !document.querySelector('[data-test=copy-go]').disabled || null`), 10000).catch(async () => {
      throw new Error(`copy blocked: ${await js(`return document.querySelector('[data-test=copy-dialog]').innerText`)}`);
    });
    await d.click('[data-test=copy-go]');
    // The source runs: it is stopped first, after a question.
    await d.click({ css: '.el-message-box button', text: '继续' }).catch(() => undefined);
    const copied = await finished('the copy task', 'copy-cloud', 90000);
    const copyStreams = (await boxRequests()).filter((r) => r.path === '/android/copy' && r.t >= copyAt);
    check('one copy request for one copy', copyStreams.length === 1, copyStreams);
    const copy = (await records()).find((r) => r.indexNum === 5);
    check('复制 makes a running copy in slot 5 and starts demo04 again', copied?.status === 'success' && copy?.status === 'running' && (await record('demo04'))?.status === 'running', { copied, copy });
    await tickRow(5);
    check('the copy streams', await streams('the slot-5 tile', [5], copyAt), [...painted(copyAt)]);

    // --- back demo04 up, restore the backup into a free slot, started --------------------------------------------
    await closeToasts();
    await control('POST', `/boxes/${box.ip}/backups`, { op: 'files', name: 'demo04', files: { 'DCIM/day.txt': 'operator day' } });
    await cardMenu(4, 'deviceControl', 'backup');
    await waitVisible('[data-test=backup-dialog] [data-test=backup-start]');
    await pageActions(d).nameBackup('demo04-day');
    await d.click('[data-test=backup-dialog] [data-test=backup-start]');
    check('备份 ends 「demo04-day」备份完成', await toast('the backup toast', '「demo04-day」备份完成', 60000), await text());

    await js(`location.hash = '#/cloud/backup'`);
    await d.waitFor('the new package', async () => js(`return !!document.querySelector('[data-test="restore-demo04-day.tar.gz"]') || null`), 30000);
    await d.click('[data-test="restore-demo04-day.tar.gz"]');
    await waitVisible('[data-test=restore-dialog] [data-test=restore-start]');
    const target = await d
      .waitFor('a free slot chosen', async () => {
        const t = await js(`return document.querySelector('[data-test=restore-target]').textContent`);
        return /坑位 6/.test(t) ? t : null;
      }, 15000)
      .catch(() => js(`return document.querySelector('[data-test=restore-target]').textContent`));
    check('恢复 picks the first free slot (6)', /坑位 6/.test(target), target);
    await d.click('[data-test=boot-switch]');
    const restoreAt = Date.now();
    await d.click('[data-test=restore-dialog] [data-test=restore-start]');
    check('恢复 ends 已恢复到坑位 6（已开机）', await toast('the restore toast', '已恢复到坑位 6（已开机）', 90000), await text());
    const back = (await records()).find((r) => r.indexNum === 6);
    const backFiles = back ? await control('POST', `/boxes/${box.ip}/backups`, { op: 'read', name: back.name }) : null;
    check('the restored instance runs in slot 6 with the backed-up files', back?.status === 'running' && backFiles?.['DCIM/day.txt'] === 'operator day', { back, backFiles });
    await js(`location.hash = '#/cloud/devices'`);
    await tickRow(6);
    check('the restored instance streams', await streams('the slot-6 tile', [6], restoreAt), [...painted(restoreAt)]);

    // --- check for updates: the newer version is offered with its notes ------------------------------------------
    await closeToasts();
    await d.click('[data-test=user-menu]');
    await d.waitFor('the user menu', () => visible('[data-test=check-update]'), 5000);
    await d.click('[data-test=check-update]');
    const dialog = await offered(20000);
    check(`检查更新 offers v${world.releases.offered} with its notes`, dialog.includes('立即更新'), dialog);
    for (const b of await js(`return [...document.querySelectorAll('[data-test=updater-later]')].filter((e) => e.offsetParent !== null).slice(0, 1)`)) await d.click(b);
    await d.waitFor('the updater dialog to close', async () => !(await updaterText()) || null, 10000);

    // --- every menu page, without an error toast; the vendor account signed in on 云机授权 ---------------------------
    // What shows once a page has loaded (its own element, and what this day put there).
    const PAGES = {
      总览: { css: '[data-test=dashboard]', text: 'demo box' },
      云机管理: { css: '[data-test=devices-page]', text: '客服-04' },
      任务中心: { css: '[data-test=task-page]', text: '复制云机' },
      备份中心: { css: '[data-test=backup-page]', text: 'demo04-day.tar.gz' },
      云机授权: { css: '[data-test=renew-page] [data-test=account-card]' },
      本地云盘: { css: '[data-test=drive-page] [data-test=root]' },
      真机参数库: { css: '[data-test=profiles-page]' },
      'VPC 代理': { css: '[data-test=vpc-page]' },
      'RPA 自动化': { css: '.layout-content', text: '敬请期待' },
      设置: { css: `[data-test="box-${boxId}"]`, text: 'demo box' },
      更新日志: { css: '[data-test=change-log]', text: `v${world.releases.offered}` },
    };
    // Loaded: the page's element and text shown, and no loading mask left in the content area.
    const loaded = (page) =>
      js(
        `const e = [...document.querySelectorAll(arguments[0])].find((x) => x.offsetParent !== null);
         const masks = [...document.querySelectorAll('.layout-content .el-loading-mask')].filter((m) => m.offsetParent !== null && getComputedStyle(m).display !== 'none');
         return (!!e && (!arguments[1] || e.innerText.includes(arguments[1])) && !masks.length) || null;`,
        page.css,
        page.text ?? '',
      );
    const items = await js(`return [...document.querySelectorAll('[data-test=side-menu] .el-menu-item')].map((e) => e.innerText.trim())`);
    check('the menu lists every page this run knows', items.length === Object.keys(PAGES).length && items.every((l) => PAGES[l]), items);
    for (const label of items) {
      const at = Date.now();
      await d.click({ css: '[data-test=side-menu] .el-menu-item', text: label });
      const shown = await d.waitFor(`the page ${label}`, () => loaded(PAGES[label] ?? { css: '.layout-content' }), 30000).then(() => true, () => false);
      if (label === '云机授权') {
        await d.type('input[data-test=qlm-uname]', world.vendor.account.uname);
        await d.type('input[data-test=qlm-pwd]', world.vendor.account.password);
        await d.click('[data-test=qlm-save]');
        const seat = `[data-test="seat-${boxId}#1"]`;
        const seats = await d
          .waitFor('the box\'s seats', async () => js(`return document.querySelectorAll('[data-test^="seat-' + arguments[0] + '#"]').length === 24 && document.querySelector(arguments[1])?.getAttribute('data-kind') === 'normal' || null`, boxId, seat), 30000)
          .then(() => true, () => false);
        check(`the vendor account ${world.vendor.account.uname} signs in and shows the box's 24 seats`, seats, await js(`return document.querySelector('[data-test=renew-page]').innerText.slice(0, 600)`));
      }
      const errors = await errorsSince(at);
      check(`${label} opens without an error toast`, shown && errors.length === 0, { shown, errors });
    }
    const all = await errorsSince(dayStart);
    check('no error toast all day', all.length === 0, all);

    // --- 立即更新: the offered package replaces the install folder the console runs from, and 重启 starts the
    // installed copy with the interface back ---------------------------------------------------------------------
    const running = consoleUnder(driverProcess.pid);
    consolePid = running?.pid ?? 0;
    check('the console runs from the demo\'s install folder', !!running && programOf(running.pid) === world.install.program, { running, program: running && programOf(running.pid) });
    // The wall's streams end once its page is left; casting sessions would hold the install back.
    const idle = await d.waitFor('no casting session', async () => ((await invoke('updater_busy_state')).streaming === 0 ? true : null), 30000).then(() => true, () => false);
    check('no casting session once the wall is left', idle, await invoke('updater_busy_state'));
    await closeToasts();
    await d.click('[data-test=user-menu]');
    await d.waitFor('the user menu', () => visible('[data-test=check-update]'), 5000);
    await d.click('[data-test=check-update]');
    await offered(20000);
    await d.click('[data-test=updater-install]');
    // The same process, now running the program installed in the folder (the one replaced is kept beside it).
    const previous = path.join(`${world.install.folder}.previous`, 'vornale-console');
    const restarted = await d
      .waitFor('the restart into the installed copy', async () => (programOf(running.pid) === world.install.program && fs.existsSync(previous)) || null, 180000)
      .then(() => true, () => false);
    check('立即更新 installs the package and the console restarts from the install folder', restarted, { program: programOf(running.pid), previous: fs.existsSync(previous) });
    // The first driver's session went with the old program: a second driver attaches to the new one, which serves
    // automation where the first driver told the old one to.
    const d2 = new Driver(await freePort(), 60000);
    after = { d: d2, driverProcess: spawn(DRIVER, [`--port=${d2.port}`, `--target=${running.server}`], { env, stdio: ['ignore', 'inherit', 'inherit'] }) };
    await d2.waitFor('the second driver', () => d2.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
    await d2.waitFor('the restarted console\'s automation', () => d2.start({ alwaysMatch: {} }).then(() => true), 60000);
    const interfaceBack = await d2
      .waitFor('the interface', async () => {
        const shown = await d2.exec(`return !document.getElementById('startup') && !!document.querySelector('#app')?.children.length && location.hash`);
        return shown && /^#\/(auth\/login|cloud\/)/.test(shown) ? shown : null;
      }, 60000)
      .catch((e) => String(e));
    check('the restarted console shows its interface', /^#\//.test(interfaceBack), interfaceBack);
  } catch (e) {
    await reportBreak(check, d, OUT, 'operator_day_e2e', e);
  } finally {
    if (after) {
      await after.d.stop().catch(() => undefined);
      after.driverProcess.kill('SIGTERM');
      // The restarted console is no longer the first driver's to end: asked to quit, then made to.
      const gone = () => !programOf(consolePid);
      const signal = (name) => {
        try {
          process.kill(consolePid, name);
        } catch {
          // it has quit meanwhile
        }
      };
      if (!gone()) signal('SIGTERM');
      await d.waitFor('the console to quit', async () => gone() || null, 15000).catch(() => signal('SIGKILL'));
    }
    spawnSync(ADB, ['kill-server'], { env, timeout: 10000 });
    // The demo's world stops with its input.
    await endRun({ d, driverProcess, sim: { child: demo }, home });
  }
  tally.finish();
}

main();
