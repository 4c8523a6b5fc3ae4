// The devices page's ways to open a stream and its stream-error rule, and the dashboard's versions, package upload
// and slot conflicts, in the real console: one box with three sandboxed instances (real screen servers behind
// Debian's adb), the others record-only. Run under
//   dbus-run-session -- xvfb-run -a node devices_extra_e2e.mjs --console <binary> --sim <sim.mjs> --repo <source> --out <folder>
// Everything talks to loopback only. Without root or Debian's adb the stream part is skipped.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './loopback.mjs';
import { cliArgs, endRun, openSignedIn, reportBreak, startSim, streamingEnv, Tally } from './run_support.mjs';
import { Driver, sleep } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const REPO = path.resolve(args.repo);
const DRIVER = args.driver || 'WebKitWebDriver';
const ADB = '/usr/bin/adb';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const STREAMS = process.getuid?.() === 0 && fs.existsSync(ADB);

const tally = new Tally();
const check = tally.check;

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-devices-extra-e2e-'));
  const sim = await startSim(path.resolve(args.sim), 900);
  const member = await sim.call('POST', '/member', {});
  const apiPort = await freePort();
  const adbPort = String(await freePort());
  const android = (b, body) => sim.call('POST', `/boxes/${b.ip}/android`, body);
  const requests = (b) => sim.call('GET', `/boxes/${b.ip}/requests`);

  // Box 1: three sandboxed instances (only with root); box 2: nine running records; box 3: two slots each running
  // one instance beside a stopped mate, SDK 5 of 6; box 4: one running record, up to date.
  const boxes = [];
  for (let i = 0; i < 4; i += 1) boxes.push(await sim.call('POST', '/boxes', { apiPort, agent: false, slots: 12 }));
  const [b1, b2, b3, b4] = boxes;
  const live = [];
  if (STREAMS) for (const slot of [1, 2, 3]) live.push(await sim.call('POST', `/boxes/${b1.ip}/instances`, { slot, knobs: { screen: '720x1280' } }));
  await android(b2, { op: 'add', instances: [1, 2, 3, 4, 5, 6, 7, 8, 9].map((s) => ({ name: `r${s}`, indexNum: s })) });
  await android(b3, {
    op: 'add',
    instances: [
      { name: 'a1', indexNum: 1 },
      { name: 'a1_b', indexNum: 1, status: 'exited' },
      { name: 'a2', indexNum: 2 },
      { name: 'a2_b', indexNum: 2, status: 'exited' },
    ],
  });
  await android(b4, { op: 'add', instances: [{ name: 'd1', indexNum: 1 }] });
  await android(b1, { op: 'knobs', currentVersion: 101, latestVersion: 101 });
  await android(b3, { op: 'knobs', currentVersion: 5, latestVersion: 6, applyMs: 300 });
  await android(b4, { op: 'knobs', currentVersion: 7, latestVersion: 7 });
  const hosts = boxes.map((b, i) => ({ id: b.deviceId, name: `box-${i + 1}`, ip: b.ip, port: apiPort, deviceId: b.deviceId }));

  const env = streamingEnv(home, { repo: REPO, adb: ADB, adbPort, member });
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, cwd: home, stdio: ['ignore', 'inherit', 'inherit'] });
  const text = () => d.exec('return document.body.innerText');
  const eventually = async (what, fn, ms = 15000) => d.waitFor(what, fn, ms).catch(() => null);
  const waitText = (what, want, ms = 15000) => eventually(what, async () => ((await text()).includes(want) ? true : null), ms);
  const page = async (body, ...a) => {
    const r = await d.run(`const B = window.__vornaleBoxes; ${body}`, ...a);
    if (r.err !== undefined) throw new Error(r.err);
    return r.ok;
  };
  const visible = (sel) => d.exec(`const e = document.querySelector(arguments[0]); return !!e && e.getClientRects().length > 0`, sel);
  const tap = (sel) => d.click(sel);
  const card = (b, slot) => `[data-test=wall] [data-slot-key="${b.deviceId}#${slot}"]`;
  const windows = () => page(`return await window.__VORNALE__.core.invoke('plugin:window|get_all_windows', {});`);
  const pickedKeys = () => d.exec(`return [...document.querySelectorAll('[data-test=device-card].is-selected')].map((c) => c.dataset.slotKey)`);
  // Every warning toast the page shows from now on.
  const watchToasts = () =>
    d.exec(`window.__toasts = []; new MutationObserver(() => {
        for (const m of document.querySelectorAll('.el-message')) if (!m.__seen) { m.__seen = true; window.__toasts.push({ t: Date.now(), text: m.innerText }); }
      }).observe(document.body, { childList: true, subtree: true });`);
  const toasts = () => d.exec(`return window.__toasts || []`);
  const toastSince = async (t0, want) => (await toasts()).filter((x) => x.t >= t0 && x.text.includes(want));
  const waitToast = (what, want, t0, ms = 10000) => eventually(what, async () => ((await toastSince(t0, want)).length ? true : null), ms);
  // Pointer actions do not scroll: the card is brought into view first, as a person scrolls to it.
  const doubleClick = async (sel) => {
    await d.exec(`document.querySelector(arguments[0]).scrollIntoView({ block: 'nearest' })`, sel);
    const id = await d.element(sel);
    const click = [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
    await d.wd('POST', '/actions', {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', duration: 0, origin: { [ELEMENT]: id }, x: 0, y: 0 }, ...click, ...click] }],
    });
    await d.wd('DELETE', '/actions');
  };
  // A loaded machine may space the two clicks past the double-click time: try again while nothing opened.
  const openByDoubleClick = async (sel, opened) => {
    for (let i = 0; i < 3; i += 1) {
      await doubleClick(`${sel} .device-card__type`);
      if (await eventually('the opening', async () => ((await opened()) ? true : null), 10000)) return true;
    }
    return null;
  };
  const clearPick = async () => {
    for (let i = 0; i < 3 && (await pickedKeys()).length; i += 1) {
      await tap('[data-test=select-all]');
      await sleep(300);
    }
  };
  const pickCards = async (sels) => {
    await clearPick();
    for (const s of sels) await tap(`${s} .device-card__name`);
  };
  // The page's list poll is left out: a poll missed under load would empty a box's cards in the middle of a check.
  const settle = (what, counts) =>
    d.waitFor(
      what,
      () =>
        page(
          `await B.cloud().refreshSidebar(true);
           const g = B.cloud().hostGroups;
           return g.length === arguments[0].length && g.every((x, i) => !x.error && x.devices.filter((p) => p.status === 'running').length === arguments[0][i]) || null;`,
          counts,
        ),
      90000,
    );
  const traceFile = path.join(home, 'trace', 'stream-trace.log');
  const paintedKeys = (since = 0) => {
    const lines = fs.existsSync(traceFile) ? fs.readFileSync(traceFile, 'utf8').split('\n') : [];
    return new Set(lines.filter((l) => l.includes(' ph=fe_paint ') && Number(/^ts=(\d+)/.exec(l)?.[1] ?? 0) >= since).map((l) => /key=(\S+)/.exec(l)?.[1]));
  };
  const keyOf = (inst) => `${inst.ip}:${inst.adbPort}`;

  try {
    await openSignedIn(d, CONSOLE);
    await page(`await B.cloud().replaceHosts(arguments[0]);`, hosts);
    await d.exec(`location.hash = '#/cloud/devices'`);
    await d.waitFor('the devices page', () => visible('[data-test=select-all]'), 30000);
    await page(`B.cloud().stopPolling();`);
    await settle('every box listed', [live.length, 9, 2, 1]);
    await watchToasts();
    await page(
      `window.__streamErrors = []; await window.__VORNALE__.event.listen('stream-error', (e) => window.__streamErrors.push({ t: Date.now(), ...e.payload }));`,
    );
    await eventually('all picked', async () => {
      if ((await d.exec(`return document.querySelector('[data-test=select-all]').innerText`)) === '全不选' && (await d.exec(`return !!document.querySelector(arguments[0])`, card(b2, 9)))) return true;
      await tap('[data-test=select-all]');
      return null;
    });

    // Group streaming: one picked is refused; nine in window mode ask first, and "取消" opens nothing.
    await tap('[data-test=wall-view-options]');
    await d.waitFor('the view options', () => visible('[data-test=wall-open-mode]'), 5000);
    if ((await page(`return B.cloud().openMode;`)) !== 'window') await tap('[data-test=wall-open-mode]');
    const mode = await page(`return B.cloud().openMode;`);
    await tap('[data-test=wall-view-options]');
    await pickCards([card(b2, 1)]);
    let t0 = Date.now();
    await tap('[data-test=group-stream]');
    check('one picked: "群控至少需要选择 2 台运行中的设备"', !!(await waitToast('the refusal', '群控至少需要选择 2 台运行中的设备', t0)), await toasts());
    await pickCards([1, 2, 3, 4, 5, 6, 7, 8, 9].map((s) => card(b2, s)));
    const label = await d.exec(`return document.querySelector('[data-test=group-stream]').innerText`);
    const before = await windows();
    await tap('[data-test=group-stream]');
    const ask = await eventually('the confirmation', async () =>
      d.exec(`const b = document.querySelector('.el-message-box'); return b && b.offsetParent !== null ? { title: b.querySelector('.el-message-box__title').innerText, text: b.querySelector('.el-message-box__message').innerText.trim() } : null`),
    );
    await d.click({ css: '.el-message-box__btns button', text: '取消' });
    await sleep(1500);
    const after = await windows();
    check(
      'nine picked in window mode ask "确认开这么多窗口？"; "取消" opens no window',
      mode === 'window' && label.includes('群控投屏（9）') && ask?.title === '确认开这么多窗口？' && ask.text.startsWith('独立窗口群控会为 9 台设备各开一扇窗口') && JSON.stringify(after) === JSON.stringify(before),
      { mode, label, ask, before, after },
    );

    if (STREAMS) {
      const [i1, i2, i3] = live;
      // Dialog mode: a double-click opens the in-page viewer on that instance under its label.
      await tap('[data-test=wall-view-options]');
      await d.waitFor('the view options', () => visible('[data-test=wall-open-mode]'), 5000);
      await tap('[data-test=wall-open-mode]');
      await tap('[data-test=wall-view-options]');
      const since1 = Date.now();
      const dialog = await openByDoubleClick(card(b1, 1), () => visible('[data-test=stream-dialog]'));
      const entries = await d.exec(`return [...document.querySelectorAll('[data-test=stream-dialog-entry]')].map((e) => e.dataset.deviceKey)`);
      const dtitle = await d.exec(`return document.querySelector('[data-test=stream-dialog-title]')?.innerText || ''`);
      const dialogPaint = await eventually(
        'the viewer picture',
        async () => (paintedKeys(since1).has(keyOf(i1)) && (await d.exec(`return [...document.querySelectorAll('[data-test=stream-dialog] canvas')].some((c) => c.width > 8)`)) ? true : null),
        90000,
      );
      check('dialog mode: a double-click opens the in-page viewer streaming that instance under its label', dialog === true && JSON.stringify(entries) === JSON.stringify([keyOf(i1)]) && dtitle.includes(i1.name) && dialogPaint === true, {
        dialog,
        entries,
        dtitle,
        dialogPaint,
        mode: await page(`return B.cloud().openMode;`),
      });
      await tap('[data-test=stream-dialog-close]');

      // Window mode: a double-click opens the instance's control window, which streams it under its label.
      const wlabel = `cloud-control-${b1.ip.replace(/[^A-Za-z0-9-]/g, '-')}-${i2.adbPort}`;
      await tap('[data-test=wall-view-options]');
      await d.waitFor('the view options', () => visible('[data-test=wall-open-mode]'), 5000);
      await tap('[data-test=wall-open-mode]');
      await tap('[data-test=wall-view-options]');
      const since = Date.now();
      const opened = await openByDoubleClick(card(b1, 2), async () => (await windows()).includes(wlabel));
      const main = await d.wd('GET', '/window');
      let title = null;
      let address = null;
      for (const h of await d.wd('GET', '/window/handles')) {
        await d.wd('POST', '/window', { handle: h });
        if ((await d.exec('return window.__VORNALE__ ? window.__VORNALE__.label : null').catch(() => null)) === wlabel) {
          address = await d.exec('return location.hash');
          // The page's route title ("云机投屏 - …") comes first, the window's own once it knows its instance.
          let seen = null;
          title =
            (await eventually('the window title', async () => {
              seen = await d.exec('return document.title');
              return seen.startsWith('云机投屏 · ') ? seen : null;
            })) ?? seen;
          break;
        }
      }
      await d.wd('POST', '/window', { handle: main });
      const windowPaint = await eventually('the window picture', async () => (paintedKeys(since).has(keyOf(i2)) ? true : null), 90000);
      check(`window mode opens "${wlabel}" streaming the instance under its label`, opened === true && title === `云机投屏 · ${i2.name}` && windowPaint === true, {
        opened,
        title,
        windows: await windows(),
        windowPaint,
      });

      // A window whose presentation failed is left hidden under its label (created hidden, never shown): opening
      // the instance again shows that window rather than only answering that it exists.
      const shownNow = () => page(`return await window.__VORNALE__.core.invoke('plugin:window|is_visible', { label: arguments[0] });`, wlabel);
      const shownFirst = await eventually('the window shown', async () => ((await shownNow()) ? true : null), 30000);
      await page(`await window.__VORNALE__.core.invoke('plugin:window|destroy', { label: arguments[0] });`, wlabel);
      await eventually('the window gone', async () => (!(await windows()).includes(wlabel) ? true : null));
      await page(`await window.__VORNALE__.window.createWindow(arguments[0], { url: arguments[1], visible: false, focus: false });`, wlabel, address);
      const hidden = (await windows()).includes(wlabel) && !(await shownNow());
      const shownAgain = await openByDoubleClick(card(b1, 2), shownNow);
      const labels = (await windows()).filter((l) => l === wlabel);
      check('opening an instance whose window was left hidden shows that window, under its one label', shownFirst === true && hidden && shownAgain === true && labels.length === 1, {
        shownFirst,
        hidden,
        shownAgain,
        windows: await windows(),
      });
      await page(`await window.__VORNALE__.core.invoke('plugin:window|destroy', { label: arguments[0] });`, wlabel);

      // Stream errors on a live wall of box 1: an instance stopped behind the page's back warns; one stopped from
      // the page moments ago does not (the box lists both as running for a while after the stop).
      await tap('[data-test=scope-clear]');
      if (!(await d.exec(`return !!document.querySelector('[data-test=scope-row][data-slot-key="${b1.deviceId}#1"]')`)))
        await tap(`[data-host-id="${b1.deviceId}"] [data-test=scope-box]`);
      await d.waitFor('the rows of box 1', () => visible(`[data-test=scope-row][data-slot-key="${b1.deviceId}#1"]`), 5000);
      for (const s of [1, 2, 3]) await tap(`[data-test=scope-row][data-slot-key="${b1.deviceId}#${s}"] .el-checkbox input`);
      await eventually('box 1 alone on the wall', async () =>
        JSON.stringify(await d.exec(`return [...document.querySelectorAll('[data-test=wall] [data-test=device-card]')].map((c) => c.dataset.slotKey).sort()`)) ===
        JSON.stringify([1, 2, 3].map((s) => `${b1.deviceId}#${s}`).sort())
          ? true
          : null,
      );
      const sinceLive = Date.now();
      await tap('[data-test=live-toggle] input');
      const lit = await eventually('three live tiles', async () => ([i1, i2, i3].every((i) => paintedKeys(sinceLive).has(keyOf(i))) ? true : null), 120000);
      check('live preview paints the three tiles of box 1', lit === true, [...paintedKeys(sinceLive)]);
      const errorsFor = async (inst, t) => (await d.exec(`return window.__streamErrors`)).filter((e) => e.device === keyOf(inst) && e.t >= t);
      await android(b1, { op: 'knobs', stopMs: 60000 });
      t0 = Date.now();
      const direct = await fetch(`http://${b1.ip}:${apiPort}/android/stop`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: i3.name }) }).then((r) => r.json());
      const warned = await waitToast('the warning', `投屏会话异常 (${keyOf(i3)}): 设备端流被禁用（disable code 0）`, t0, 45000);
      check('a stream error of an instance stopped elsewhere warns "投屏会话异常 (<device>): …"', direct.code === 200 && warned === true, {
        direct,
        errors: await errorsFor(i3, t0),
        toasts: await toasts(),
      });
      await android(b1, { op: 'knobs', stopMs: 8000 });
      await pickCards([card(b1, 1)]);
      await tap('[data-test=batch-menu]');
      t0 = Date.now();
      await tap('[data-test=action-menu] [data-key=stop]');
      // While the box still lists it as running, the stream fails with errors that warn when nobody stopped it.
      const errs = await eventually('stream errors after the stop', async () => {
        const e = await errorsFor(i1, t0);
        return e.some((x) => x.message.includes('disable code 0')) ? e : null;
      }, 8000);
      // The box lists it as stopped after 8 s; the list is asked again and the wall watched a while more.
      await sleep(Math.max(0, t0 + 9000 - Date.now()));
      await page(`await B.cloud().refreshSidebar(true);`);
      await sleep(Math.max(0, t0 + 16000 - Date.now()));
      const quiet = await toastSince(t0, `投屏会话异常 (${keyOf(i1)})`);
      const stopped = (await requests(b1)).filter((e) => e.method === 'POST' && e.path === '/android/stop' && e.t >= t0).map((e) => e.body?.name);
      check('a stream error right after a stop from the page shows no warning', !!errs && quiet.length === 0 && JSON.stringify(stopped) === JSON.stringify([i1.name]), {
        errs,
        quiet,
        stopped,
      });
      // The stopped card: opening it is refused.
      await tap('[data-test=live-toggle] input');
      await eventually('the stopped card', async () => {
        await page(`await B.cloud().refreshSidebar(true);`);
        return d.exec(`return !!document.querySelector(arguments[0] + ' [data-test=card-power]') || null`, card(b1, 1));
      }, 30000);
      t0 = Date.now();
      await doubleClick(`${card(b1, 1)} .device-card__type`);
      check('a stopped card → "设备离线或 ADB 端口不可用"', !!(await waitToast('the refusal', '设备离线或 ADB 端口不可用', t0)), await toasts());
    } else {
      console.log('skip: the stream checks need root and Debian adb');
    }

    // The dashboard: versions, the "待升级" filter, a package upload the box applies, and a slot conflict.
    await d.exec(`location.hash = '#/cloud/dashboard'`);
    await d.waitFor('the dashboard', () => visible('[data-test=dashboard]'), 20000);
    const boxCard = (name) => `[data-test=box-card][data-box="${boxes[Number(name.slice(4)) - 1].deviceId}"]`;
    const sdk = await eventually('the versions', async () => {
      const s = await Promise.all(['box-1', 'box-2', 'box-3', 'box-4'].map((n) => d.exec(`return document.querySelector(arguments[0] + ' [data-test=box-sdk]')?.innerText || null`, boxCard(n))));
      return s.every(Boolean) ? s : null;
    }, 30000);
    const outdatedLabel = await d.exec(`return document.querySelector('[data-filter=outdated]')?.innerText.trim() || ''`);
    await tap('[data-filter=outdated]');
    const shown = await eventually('the outdated boxes', async () => {
      const ids = await d.exec(`return [...document.querySelectorAll('[data-test=box-card]')].map((e) => e.dataset.box)`);
      return ids.length === 2 ? ids : null;
    });
    check(
      '"SDK 5 → 6" on the outdated box, none on current ones; "待升级 2" shows those two',
      !!sdk && sdk[2] === 'SDK 5 → 6' && sdk[0] === 'SDK 101' && sdk[3] === 'SDK 7' && sdk[1] === 'SDK 100 → 101' && outdatedLabel === '待升级 2' &&
        JSON.stringify(shown) === JSON.stringify([b2.deviceId, b3.deviceId]),
      { sdk, outdatedLabel, shown },
    );
    await tap('[data-filter=all]');
    await eventually('every box', async () => ((await d.exec(`return document.querySelectorAll('[data-test=box-card]').length`)) === 4 ? true : null));

    // Package upload on box 3.
    const zip = path.join(home, 'sdk-6.zip');
    fs.writeFileSync(zip, Buffer.concat([Buffer.from('PK\x05\x06'), Buffer.alloc(18)]));
    await tap(boxCard('box-3'));
    await d.waitFor('the unfolded card', () => visible(`${boxCard('box-3')} [data-test=box-upload]`), 10000);
    await watchToasts();
    // Under WebDriver the web view hands its file chooser to the automation session rather than to GTK: the
    // button is pressed as a user would, then the file is given the WebDriver way, through the same input.
    await tap(`${boxCard('box-3')} [data-test=box-upload]`);
    await d.wd('POST', `/element/${await d.element('[data-test=dash-package]')}/value`, { text: zip });
    const ask2 = await eventually('the upload confirmation', async () =>
      d.exec(`const b = document.querySelector('.el-message-box'); return b && b.offsetParent !== null ? { title: b.querySelector('.el-message-box__title').innerText, text: b.querySelector('.el-message-box__message').innerText.trim() } : null`),
    );
    t0 = Date.now();
    await d.click({ css: '.el-message-box__btns button', text: '开始升级' });
    const uploadedNote = await waitToast('the upload notice', '升级包已上传，等待盒子应用更新…', t0, 30000);
    const applied = await waitToast('the applied notice', 'box-3 升级包已应用', t0, 30000);
    const upload = (await requests(b3)).filter((e) => e.path === '/server/upgrade/upload');
    const sdkAfter = await eventually('the new version', async () => {
      const s = await d.exec(`return document.querySelector(arguments[0] + ' [data-test=box-sdk]')?.innerText || ''`, boxCard('box-3'));
      return s === 'SDK 6' ? s : null;
    });
    check(
      'an uploaded package the box applies → "box-3 升级包已应用", the card reads "SDK 6"',
      ask2?.title === '上传 SDK 包' && ask2.text === '使用升级包 sdk-6.zip 更新 box-3？升级期间请勿断电。' && !!uploadedNote && !!applied && sdkAfter === 'SDK 6' &&
        upload.length === 1 && upload[0].method === 'POST' && JSON.stringify(upload[0].parts?.map((p) => [p.name, p.filename, p.size])) === JSON.stringify([['file', 'sdk-6.zip', 22]]),
      { ask2, uploadedNote, applied, sdkAfter, upload: upload.map((e) => ({ method: e.method, parts: e.parts })) },
    );

    // Starting two stopped instances whose slots run others: "坑位冲突" lists both, confirming needs the check box.
    const row = (name) =>
      `[...document.querySelectorAll(arguments[0] + ' .el-table__body tr.el-table__row')].find((r) => [...r.querySelectorAll('td')].some((td) => td.innerText.trim() === '${name}'))`;
    for (const n of ['a1_b', 'a2_b']) await tap(await d.exec(`return ${row(n)}.querySelector('.el-checkbox input')`, boxCard('box-3')));
    await tap(`${boxCard('box-3')} [data-test=mt-start]`);
    const conflict = await eventually('the conflict dialog', async () =>
      d.exec(`const e = [...document.querySelectorAll('[data-test=slot-conflict]')].find((x) => x.offsetParent !== null); return e ? e.closest('.el-dialog').innerText : null`),
    );
    const lines = await d.exec(`return [...document.querySelectorAll('[data-test=slot-conflict-line]')].map((e) => e.innerText.trim())`);
    const disabledBefore = await d.exec(`return document.querySelector('[data-test=slot-conflict-confirm]').disabled`);
    const startsBefore = (await requests(b3)).filter((e) => e.path === '/android/start').length;
    await tap('[data-test=slot-conflict-agree] input');
    await sleep(200);
    const disabledAfter = await d.exec(`return document.querySelector('[data-test=slot-conflict-confirm]').disabled`);
    check(
      'starting two stopped instances in running slots opens "坑位冲突" with both lines; "关机并开机" waits for the check box',
      !!conflict && conflict.includes('坑位冲突') &&
        JSON.stringify(lines) === JSON.stringify(['「a1」正在 1 号坑运行，开机「a1_b」需先关闭它。', '「a2」正在 2 号坑运行，开机「a2_b」需先关闭它。']) &&
        disabledBefore === true && disabledAfter === false && startsBefore === 0,
      { conflict, lines, disabledBefore, disabledAfter, startsBefore },
    );
    t0 = Date.now();
    await tap('[data-test=slot-conflict-confirm]');
    const switched = await eventually('the slot switches', async () => {
      const list = (await fetch(`http://${b3.ip}:${apiPort}/android`).then((r) => r.json())).data.list;
      const st = Object.fromEntries(list.map((r) => [r.name, r.status]));
      return st.a1_b === 'running' && st.a2_b === 'running' && st.a1 === 'exited' && st.a2 === 'exited' ? st : null;
    }, 30000);
    const posts = (await requests(b3)).filter((e) => e.t >= t0 && e.method === 'POST' && /^\/android\/(start|stop)$/.test(e.path)).map((e) => `${e.path.slice(9)} ${e.body?.name}`);
    check(
      '"关机并开机" switches each slot in turn: stop a1, start a1_b, stop a2, start a2_b',
      !!switched && JSON.stringify(posts) === JSON.stringify(['stop a1', 'start a1_b', 'stop a2', 'start a2_b']),
      { switched, posts },
    );
  } catch (e) {
    await reportBreak(check, d, args.out, 'devices_extra_e2e', e);
  } finally {
    spawnSync(ADB, ['kill-server'], { env, timeout: 10000 });
    await endRun({ d, driverProcess, sim, home });
  }
  tally.finish();
}

main();
