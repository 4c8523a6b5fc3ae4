// The devices page fits the console's window: the page at window widths from 1280 to 1920 px (nothing clipped
// or past the right edge, padded like the other pages), live tiles of a mixed wall (720×1280 and 1080×2400 screens,
// one in landscape) that letterbox their pictures inside their cards with the name and the navigation keys
// visible and clickable at every column count and in the automatic layout, and the card's right-click menu on
// the rightmost tile (inside the window with its submenu, and no touch on that instance). Run under
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node devices_fit_e2e.mjs --console <binary>
//       --sim <sim.mjs> --repo <source> --out <folder>
// Screenshots of the page at 1280 and 1920 px go to the out folder. Everything talks to loopback only. Without
// root or Debian's adb the run is skipped.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './loopback.mjs';
import { cliArgs, openSignedIn, removeHome, startSim, stopSim, streamingEnv, Tally } from './run_support.mjs';
import { Driver, sleep } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const REPO = path.resolve(args.repo);
const OUT = path.resolve(args.out || '.');
const DRIVER = args.driver || 'WebKitWebDriver';
const ADB = '/usr/bin/adb';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
// The wall's screens, slot by slot: the last one turned to landscape.
const SCREENS = ['720x1280', '1080x2400', '720x1280', '1080x2400', '1080x2400', '1280x720'];

const tally = new Tally();
const check = tally.check;

// What does not fit on the devices page as it stands (empty when everything does), measured in the page.
const PAGE_FIT = `
  const out = [];
  const page = document.querySelector('[data-test=devices-page]');
  const main = page.parentElement;
  const p = page.getBoundingClientRect();
  const m = main.getBoundingClientRect();
  const inside = (r, name) => {
    if (r.left < m.left + 8 || r.right > Math.min(m.right, innerWidth) - 8) out.push(name + ' ' + Math.round(r.left) + '..' + Math.round(r.right) + ' in ' + Math.round(m.left) + '..' + Math.round(m.right));
  };
  inside(document.querySelector('[data-test=devices-create]').getBoundingClientRect(), 'the create button');
  inside(document.querySelector('[data-test=devices-page] h2').getBoundingClientRect(), 'the heading');
  for (const c of document.querySelectorAll('[data-test=device-card]')) inside(c.getBoundingClientRect(), 'card ' + c.dataset.slotKey);
  if (document.scrollingElement.scrollWidth > innerWidth) out.push('the window scrolls sideways: ' + document.scrollingElement.scrollWidth);
  if (page.scrollWidth > page.clientWidth + 1) out.push('the page overflows: ' + page.scrollWidth + ' > ' + page.clientWidth);
  return out;`;

// Live tiles showing a picture: the loading view gone, the canvas at the stream's size (not a blank canvas's 300×150).
const PAINTED = `return [...document.querySelectorAll('[data-test=device-card]')].filter((card) => {
  const c = card.querySelector('[data-test=stream-picture]');
  return !!c && !card.querySelector('[data-test=stream-loading]') && c.width > 8 && !(c.width === 300 && c.height === 150);
}).length`;

// What does not fit in the live tiles (empty when each letterboxes its picture with its name and keys reachable).
const TILES_FIT = `
  const out = [];
  const wall = document.querySelector('[data-test=wall]').getBoundingClientRect();
  const near = (a, b) => Math.abs(a - b) <= 1.5;
  const reachable = (el) => {
    el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const r = el.getBoundingClientRect();
    if (r.width < 4 || r.height < 4) return false;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!hit && (hit === el || el.contains(hit));
  };
  for (const card of document.querySelectorAll('[data-test=device-card]')) {
    const name = card.dataset.slotKey;
    const viewer = card.querySelector('[data-test=card-live]');
    const picture = card.querySelector('[data-test=stream-picture]');
    if (!viewer || !picture) { out.push(name + ': no live viewer'); continue; }
    card.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const c = card.getBoundingClientRect();
    if (c.right > wall.right + 1 || c.left < wall.left - 1) out.push(name + ': card ' + Math.round(c.left) + '..' + Math.round(c.right) + ' outside the wall ' + Math.round(wall.left) + '..' + Math.round(wall.right));
    const s = card.querySelector('[data-test=device-card-screen]').getBoundingClientRect();
    const v = viewer.getBoundingClientRect();
    if (v.left < s.left - 1 || v.right > s.right + 1 || v.top < s.top - 1 || v.bottom > s.bottom + 1) out.push(name + ': picture ' + [v.left, v.top, v.width, v.height].map(Math.round) + ' outside its screen ' + [s.left, s.top, s.width, s.height].map(Math.round));
    const want = picture.width / picture.height;
    if (Math.abs(v.width / v.height - want) > 0.03 * want) out.push(name + ': picture ' + Math.round(v.width) + 'x' + Math.round(v.height) + ' is not ' + picture.width + 'x' + picture.height + ' in shape');
    if (!near(v.width, s.width) && !near(v.height, s.height)) out.push(name + ': picture ' + Math.round(v.width) + 'x' + Math.round(v.height) + ' does not fill its screen ' + Math.round(s.width) + 'x' + Math.round(s.height) + ' either way');
    if (!reachable(card.querySelector('.device-card__name'))) out.push(name + ': the name is covered or hidden');
    for (const b of card.querySelectorAll('[data-test^=card-nav-]')) if (!reachable(b)) out.push(name + ': ' + b.dataset.test + ' is covered or hidden');
  }
  return out;`;

async function main() {
  if (process.getuid?.() !== 0 || !fs.existsSync(ADB)) {
    console.log('skip: the simulator needs root and Debian adb');
    return;
  }
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-devices-fit-e2e-'));
  const sim = await startSim(path.resolve(args.sim), 900);
  const member = await sim.call('POST', '/member', {});
  const apiPort = await freePort();
  const env = streamingEnv(home, { repo: REPO, adb: ADB, adbPort: String(await freePort()), member });
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const eventually = async (what, fn, ms = 15000) => d.waitFor(what, fn, ms).catch(() => null);
  const page = async (body, ...a) => {
    const r = await d.run(`const B = window.__vornaleBoxes; ${body}`, ...a);
    if (r.err !== undefined) throw new Error(r.err);
    return r.ok;
  };
  // Waits for a measurement to come out empty; the last one when it never does.
  const fits = async (what, script) => {
    let last = null;
    const ok = await eventually(what, async () => {
      last = await d.exec(script);
      return last.length === 0 ? true : null;
    }, 10000);
    return ok ? [] : last;
  };
  const touches = async (inst) => (await sim.call('GET', `/instances/${inst.id}/logs?kind=control`)).filter((e) => e.name === 'inject_touch');

  try {
    const box = await sim.call('POST', '/boxes', { apiPort, agent: false, slots: SCREENS.length });
    const insts = [];
    for (const [i, screen] of SCREENS.entries()) insts.push(await sim.call('POST', `/boxes/${box.ip}/instances`, { slot: i + 1, knobs: { screen } }));

    await openSignedIn(d, CONSOLE);
    await page(`await B.cloud().replaceHosts(arguments[0]);`, [{ id: box.deviceId, name: 'box-1', ip: box.ip, port: apiPort, deviceId: box.deviceId }]);
    await d.exec(`location.hash = '#/cloud/devices'`);
    await d.waitFor('the devices page', async () => d.exec(`return !!document.querySelector('[data-test=select-all]')`), 30000);
    await page(`B.cloud().stopPolling();`);
    await d.waitFor(
      'the box listed with its instances',
      () => page(`await B.cloud().refreshSidebar(true); const g = B.cloud().hostGroups; return (g.length === 1 && !g[0].error && g[0].devices.length === arguments[0]) || null;`, SCREENS.length),
      90000,
    );
    await eventually('every card on the wall', async () => {
      const n = await d.exec(`return document.querySelectorAll('[data-test=device-card]').length`);
      if (n === SCREENS.length) return true;
      if ((await d.exec(`return document.querySelector('[data-test=select-all]').innerText`)) !== '全不选') await d.click('[data-test=select-all]');
      return null;
    }, 30000);

    // The page at window widths from 1280 to 1920 px.
    const rect = await d.wd('GET', '/window/rect');
    for (const width of [1280, 1440, 1920]) {
      await d.wd('POST', '/window/rect', { width, height: rect.height });
      await eventually(`the window at ${width} px`, async () => ((await d.exec('return innerWidth')) <= width ? true : null), 10000);
      await sleep(500);
      const misfits = await fits(`the page at ${width} px`, PAGE_FIT);
      check(`at ${width} px the heading, "创建云机" and every card are inside the padded page`, misfits.length === 0, misfits);
      if (width !== 1440) fs.writeFileSync(path.join(OUT, `devices-page-${width}.png`), Buffer.from(await d.screenshot(), 'base64'));
    }

    // The live wall, at every column count the slider offers and in the automatic layout.
    await d.click('[data-test=live-toggle] input');
    const painted = await eventually(
      'every tile painted',
      async () => ((await d.exec(PAINTED)) === SCREENS.length ? true : null),
      180000,
    );
    check('every live tile paints', painted === true, await d.exec(`return [...document.querySelectorAll('[data-test=stream-picture]')].map((c) => c.width + 'x' + c.height)`));
    const setAuto = async (on) => {
      if ((await d.exec(`return document.querySelector('[data-test=wall-auto] input').checked`)) !== on) await d.click('[data-test=wall-auto] input');
    };
    const slider = (code) =>
      d.exec(`document.querySelector('[data-test=wall-columns] .el-slider__button-wrapper').dispatchEvent(new KeyboardEvent('keydown', { code: arguments[0], key: arguments[0], bubbles: true, cancelable: true }))`, code);
    const perRow = () => d.exec(`return document.querySelector('[data-test=wall-count]').innerText`);
    const failures = {};
    await setAuto(true);
    const auto = await fits('the tiles in the automatic layout', TILES_FIT);
    if (auto.length) failures.auto = auto;
    await d.exec(`document.querySelector('[data-test=wall]').scrollTop = 0`);
    fs.writeFileSync(path.join(OUT, 'devices-live-wall.png'), Buffer.from(await d.screenshot(), 'base64'));
    await setAuto(false);
    await slider('End'); // the slider's right end: 1 per row
    for (let count = 1; count <= 20; count += 1) {
      if (count > 1) await slider('ArrowLeft');
      const shown = await eventually(`${count} per row`, async () => ((await perRow()) === `一行${count}个` ? true : null), 5000);
      if (!shown) {
        failures[count] = [`the slider shows ${await perRow()}`];
        continue;
      }
      const misfits = await fits(`the tiles at ${count} per row`, TILES_FIT);
      if (misfits.length) failures[count] = misfits;
    }
    check(
      'live tiles letterbox their pictures inside their cards, name and 返回/主页/多任务 reachable, at 1…20 per row and automatic',
      Object.keys(failures).length === 0,
      failures,
    );

    // The rightmost tile's own menu, opened with the right button on its live picture.
    await setAuto(true);
    await fits('the tiles in the automatic layout', TILES_FIT);
    await d.exec(`document.querySelector('[data-test=wall]').scrollTop = 0`);
    const slot = await d.exec(`const cards = [...document.querySelectorAll('[data-test=device-card]')];
      const right = (c) => c.getBoundingClientRect().right;
      return Number(cards.reduce((a, b) => (right(b) > right(a) ? b : a)).dataset.slotKey.split('#')[1]);`);
    const last = insts[slot - 1];
    const lastCard = `[data-slot-key="${box.deviceId}#${slot}"]`;
    await d.exec(`document.querySelector(arguments[0]).scrollIntoView({ block: 'nearest' })`, `${lastCard} [data-test=stream-picture]`);
    const picture = await d.element(`${lastCard} [data-test=stream-picture]`);
    const touchesBefore = (await touches(last)).length;
    const press = (button) => [
      { type: 'pointerDown', button },
      { type: 'pause', duration: 50 },
      { type: 'pointerUp', button },
    ];
    await d.wd('POST', '/actions', {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [{ type: 'pointerMove', duration: 0, origin: { [ELEMENT]: picture }, x: 20, y: 0 }, ...press(2), { type: 'pointerMove', duration: 200, origin: { [ELEMENT]: picture }, x: -20, y: 40 }],
        },
      ],
    });
    await d.wd('DELETE', '/actions');
    const menu = await eventually('the card menu', async () => d.exec(`const m = document.querySelector('[data-test=card-menu]'); if (!m) return null; const r = m.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: innerWidth, height: innerHeight };`));
    check('a right click on the rightmost live tile opens its menu inside the window', !!menu && menu.left >= 0 && menu.right <= menu.width && menu.top >= 0 && menu.bottom <= menu.height, menu);
    await d.click('[data-test=card-menu] [data-key=deviceControl]');
    const sub = await eventually('the submenu', async () => d.exec(`const m = document.querySelector('[data-test=card-menu] .action-menu__sub'); if (!m) return null; const r = m.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: innerWidth, height: innerHeight };`));
    check('its "设备控制" submenu opens inside the window', !!sub && sub.left >= 0 && sub.right <= sub.width && sub.top >= 0 && sub.bottom <= sub.height, sub);
    const renameReachable = await d.exec(`const e = document.querySelector('[data-test=card-menu] [data-key=rename]'); if (!e) return false; const r = e.getBoundingClientRect(); const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); return !!hit && e.contains(hit);`);
    check('"重命名" in that submenu can be reached', renameReachable === true, renameReachable);
    await d.exec(`document.body.click()`);
    await sleep(1500); // room for a stray touch to arrive
    const stray = (await touches(last)).slice(touchesBefore);
    check('the right button and the moves after it send no touch to the instance', stray.length === 0, stray);
    // The left button still touches the screen, once down and once up (the web view never reports the right
    // button's release after the page's menu, so this press comes as a move with the left button added).
    await d.wd('POST', '/actions', {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', duration: 0, origin: { [ELEMENT]: picture }, x: 0, y: 0 }, ...press(0)] }],
    });
    await d.wd('DELETE', '/actions');
    const tap = await eventually('the tap', async () => {
      const t = (await touches(last)).slice(touchesBefore);
      return t.some((x) => x.action === 1) ? t : null;
    });
    check('a left click on it arrives as one touch down and up with the primary button', !!tap && tap.map((x) => x.action).join() === '0,1' && tap[0].buttons === 1, {
      tap,
      atCentre: await d.exec(`const c = document.querySelector(arguments[0]); const r = c.getBoundingClientRect(); const e = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); return e && (e.tagName + '.' + e.className + ' ' + (e.dataset.test || '')) + ' in ' + JSON.stringify([r.left, r.top, r.width, r.height, innerWidth, innerHeight])`, `${lastCard} [data-test=stream-picture]`),
      controls: (await sim.call('GET', `/instances/${last.id}/logs?kind=control`)).slice(-4),
    });
  } catch (e) {
    check('the run ends without an exception', false, e && e.stack ? e.stack : String(e));
    const shot = await d.screenshot().catch(() => null);
    if (shot) fs.writeFileSync(path.join(OUT, 'devices-fit-failure.png'), Buffer.from(shot, 'base64'));
  } finally {
    await d.stop().catch(() => {});
    driverProcess.kill();
    spawnSync(ADB, ['kill-server'], { env, timeout: 10000 });
    await stopSim(sim);
    await removeHome(home);
  }
  tally.finish();
}

main();
