// The devices page in the real console: the live wall over four simulated boxes with four running instances each
// (every tile paints and marks it in the stream trace, a tile far out of view stops decoding and paints a fresh
// picture once scrolled into view,
// synchronised taps and keys reach all sixteen, a quality change reuses the relay connections, live off leaves no
// viewer), then a batch stop with one failure on record-only instances. Run under
//   dbus-run-session -- xvfb-run -a node devices_e2e.mjs --console <binary> --sim <sim.mjs> --repo <source> --out <folder>
// Everything talks to loopback only. Without root or Debian's adb the run is skipped.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './loopback.mjs';
import { cliArgs, openSignedIn, removeHome, startSim, streamingEnv, Tally } from './run_support.mjs';
import { Driver, sleep } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const REPO = path.resolve(args.repo);
const DRIVER = args.driver || 'WebKitWebDriver';
const ADB = '/usr/bin/adb';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
// Screen sizes of the four boxes' instances: the last two boxes run 1080×2400 screens (VORNALE_E2E_TALL=0 keeps
// every screen at 720×1280).
const SCREENS = process.env.VORNALE_E2E_TALL === '0' ? Array(4).fill('720x1280') : ['720x1280', '720x1280', '1080x2400', '1080x2400'];

const tally = new Tally();
const check = tally.check;

async function main() {
  if (process.getuid?.() !== 0 || !fs.existsSync(ADB)) {
    console.log('skip: the simulator needs root and Debian adb');
    return;
  }
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-devices-e2e-'));
  const sim = await startSim(path.resolve(args.sim), 900);
  const member = await sim.call('POST', '/member', {});
  const apiPort = await freePort();
  const adbPort = String(await freePort());
  const env = streamingEnv(home, { repo: REPO, adb: ADB, adbPort, member });
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const text = () => d.exec('return document.body.innerText');
  const eventually = async (what, fn, ms = 15000) => d.waitFor(what, fn, ms).catch(() => null);
  const controls = async (inst, name) => (await sim.call('GET', `/instances/${inst.id}/logs?kind=control`)).filter((e) => e.name === name);
  const page = async (body, ...a) => {
    const r = await d.run(`const B = window.__vornaleBoxes; ${body}`, ...a);
    if (r.err !== undefined) throw new Error(r.err);
    return r.ok;
  };
  const clickCheckbox = (testId) => d.click(`[data-test=${testId}] input`);
  // Under a loaded machine one list call can miss its 3 s limit and hold its box back as unreachable for 20 s:
  // ask every box again (past the back-off) until each answers with the expected number of instances.
  const settle = (what, counts) =>
    d.waitFor(
      what,
      () =>
        page(
          `await B.cloud().refreshSidebar(true);
           const g = B.cloud().hostGroups;
           return g.length === arguments[0].length && g.every((x, i) => !x.error && x.devices.length === arguments[0][i]) || null;`,
          counts,
        ),
      90000,
    );
  const tiles = '[data-test=device-card] [data-test=stream-picture]';

  try {
    const boxes = [];
    for (let i = 0; i < 4; i += 1) boxes.push(await sim.call('POST', '/boxes', { apiPort, agent: false, slots: 4 }));
    const instances = [];
    for (const [i, box] of boxes.entries())
      for (const slot of [1, 2, 3, 4])
        instances.push(await sim.call('POST', `/boxes/${box.ip}/instances`, { slot, knobs: { screen: SCREENS[i] } }));

    await openSignedIn(d, CONSOLE);
    const hosts = boxes.map((b, i) => ({ id: b.deviceId, name: `box-${i + 1}`, ip: b.ip, port: apiPort, deviceId: b.deviceId }));
    await page(`await B.cloud().replaceHosts(arguments[0]);`, hosts);
    await d.exec(`location.hash = '#/cloud/devices'`);
    await d.waitFor('the devices page', async () => d.exec(`return !!document.querySelector('[data-test=select-all]')`), 30000);
    // The page's periodic list poll is left out of this run: a poll missed under load would empty a box's tiles
    // in the middle of a check. The forced rounds below stand in for it.
    await page(`B.cloud().stopPolling();`);
    await settle('four boxes with four instances each', [4, 4, 4, 4]);
    await d.click('[data-test=select-all]');
    const across = await eventually('the wall count', async () => ((await text()).includes('显示 16 台 · 跨 4 个盒子') ? true : null));
    check('"全选" puts 16 instances of 4 boxes on the wall', across === true, (await text()).slice(0, 600));
    const cardCount = await d.exec(`return document.querySelectorAll('[data-test=device-card]').length`);
    check('the wall shows 16 tiles', cardCount === 16, cardCount);

    // Live preview: every tile paints a picture that moves.
    await clickCheckbox('live-toggle');
    const painted = await eventually(
      'sixteen painted tiles',
      async () => {
        const n = await d.exec(`return [...document.querySelectorAll(arguments[0])].filter((c) => c.width > 8).length`, tiles);
        return n >= 16 ? n : null;
      },
      180000,
    );
    check('"实时预览" paints every tile', painted === 16, await d.exec(`return document.querySelectorAll(arguments[0]).length`, tiles));
    // Each tile's painted pixels as a digest, all sixteen in one round trip (null for a tile not readable yet): a
    // tile's first digest is what its later ones are compared with, until every tile has shown another picture. A
    // loaded machine encodes and decodes slowly and a picture may hold still a while: the wait is for the pictures,
    // not for a number of samples.
    const digests = () =>
      d.exec(
        `return [...document.querySelectorAll(arguments[0])].map((c) => {
          try {
            const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let h = 2166136261;
            for (let i = 0; i < px.length; i += 1) h = Math.imul(h ^ px[i], 16777619);
            return c.width + 'x' + c.height + ':' + (h >>> 0);
          } catch { return null; }
        })`,
        tiles,
      );
    const first = [];
    const still = new Set();
    let tileCount = 0;
    // Only tiles in view or near it decode: the wall is scrolled to a tile whose picture has not changed yet.
    await eventually(
      'every tile picture to change',
      async () => {
        const waiting = [...still, ...[...Array(16).keys()].filter((i) => !first[i])];
        if (waiting.length) await d.exec(`document.querySelectorAll(arguments[0])[arguments[1]]?.scrollIntoView({ block: 'center' })`, tiles, Math.min(...waiting));
        const now = await digests();
        tileCount = now.length;
        now.forEach((digest, i) => {
          if (!digest) return;
          if (!first[i]) {
            first[i] = digest;
            still.add(i);
          } else if (digest !== first[i]) {
            still.delete(i);
          }
        });
        return tileCount === 16 && first.filter(Boolean).length === 16 && still.size === 0 ? true : null;
      },
      240000,
    );
    check('every tile picture changes', tileCount === 16 && first.filter(Boolean).length === 16 && still.size === 0, {
      still: [...still],
      unread: [...Array(tileCount).keys()].filter((i) => !first[i]),
      tiles: tileCount,
    });
    const traceFile = path.join(home, 'trace', 'stream-trace.log');
    const paintKeys = () => {
      const lines = fs.existsSync(traceFile) ? fs.readFileSync(traceFile, 'utf8').split('\n') : [];
      return [...new Set(lines.filter((l) => l.includes(' lane=fe ') && l.includes(' ph=fe_paint ')).map((l) => /key=(\S+)/.exec(l)?.[1]))];
    };
    // The marks are written fire-and-forget: on a loaded machine the last ones may land a while after the pictures.
    const painted16 = await eventually('sixteen paint marks', async () => (paintKeys().length >= 16 ? paintKeys() : null), 60000);
    check('the stream trace holds "fe_paint" for 16 device keys', !!painted16 && painted16.length === 16, painted16 ?? paintKeys());

    // The last tile, with the wall at its top: more than a row below the view, it stops decoding and keeps its
    // picture; scrolled into view it asks its instance for a keyframe and paints a fresh picture.
    const lastCard = `[data-slot-key="${boxes[3].deviceId}#4"]`;
    const lastInst = instances[15];
    const lastKey = `${lastInst.ip}:${lastInst.adbPort}`;
    const lastDigest = () =>
      d.exec(`const c = document.querySelector(arguments[0] + ' [data-test=stream-picture]'); const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let h = 2166136261; for (let i = 0; i < px.length; i += 1) h = Math.imul(h ^ px[i], 16777619); return h >>> 0;`, lastCard);
    // In view first (a tile that was never near has not left it), then away: its trace marks the move out.
    const offViewMarks = () =>
      (fs.existsSync(traceFile) ? fs.readFileSync(traceFile, 'utf8').split('\n') : []).filter((l) => l.includes(` key=${lastKey} `) && l.includes(' ph=fe_decode_off_view ')).length;
    await d.exec(`document.querySelector(arguments[0]).scrollIntoView({ block: 'center' })`, lastCard);
    const shown = await lastDigest();
    const near = await eventually('the last tile painting in view', async () => ((await lastDigest()) !== shown ? true : null), 30000);
    const marksBefore = offViewMarks();
    await d.exec(`document.querySelector('.devices-page__wall').scrollTop = 0`);
    const far = await d.exec(`const w = document.querySelector('.devices-page__wall').getBoundingClientRect(); const r = document.querySelector(arguments[0]).getBoundingClientRect();
      return { below: Math.round(r.top - w.bottom), height: Math.round(r.height) }`, lastCard);
    const parked = await eventually('the far tile to stop decoding', async () => (offViewMarks() > marksBefore ? true : null), 30000);
    const kept = await lastDigest();
    await sleep(1000);
    const keptStill = (await lastDigest()) === kept;
    const keyframeAsks = async () => (await controls(lastInst, 'reset_video')).length + (await controls(lastInst, 'reset_video_shared')).length;
    const asksBefore = await keyframeAsks();
    await d.exec(`document.querySelector(arguments[0]).scrollIntoView({ block: 'center' })`, lastCard);
    const fresh = await eventually('a fresh picture on the tile scrolled into view', async () => ((await lastDigest()) !== kept ? true : null), 30000);
    const asked = (await keyframeAsks()) - asksBefore;
    check('a tile far out of view keeps its picture undecoded; scrolled into view it asks for a keyframe and paints a fresh picture', near === true && far.below > far.height && parked === true && keptStill && fresh === true && asked >= 1, {
      near,
      far,
      parked,
      keptStill,
      fresh,
      asked,
    });

    // Synchronised control: a tap at one tile's centre and its back key reach all sixteen instances.
    await clickCheckbox('sync-toggle');
    const synced = await eventually('the sync tag', async () => ((await text()).includes('同步控制 16 台') ? true : null));
    check('"同步操作" shows "同步控制 16 台"', synced === true, await text());
    // The screenshots scrolled the wall down: bring the first tile back into view.
    await d.exec(`document.querySelector(arguments[0]).scrollIntoView({ block: 'center' })`, tiles);
    await sleep(300);
    const firstTile = Object.values(await d.wd('POST', '/element', { using: 'css selector', value: tiles }))[0];
    const touchesBefore = await Promise.all(instances.map(async (i) => (await controls(i, 'inject_touch')).length));
    await d.wd('POST', '/actions', {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            { type: 'pointerMove', duration: 0, origin: { [ELEMENT]: firstTile }, x: 0, y: 0 },
            { type: 'pointerDown', button: 0 },
            { type: 'pause', duration: 50 },
            { type: 'pointerUp', button: 0 },
          ],
        },
      ],
    });
    await d.wd('DELETE', '/actions');
    const reached = await eventually('the mirrored taps', async () => {
      const now = await Promise.all(instances.map(async (i) => (await controls(i, 'inject_touch')).length));
      const hit = now.filter((n, k) => n > touchesBefore[k]).length;
      return hit === 16 ? hit : null;
    });
    check('a tap at one tile reaches all 16 screen servers', reached === 16, touchesBefore);
    const downs = await Promise.all(instances.map(async (i, k) => (await controls(i, 'inject_touch')).slice(touchesBefore[k]).find((t) => t.action === 0)));
    const offCentre = downs.filter((t) => !t || Math.abs(t.x - t.screenWidth / 2) > 0.05 * t.screenWidth || Math.abs(t.y - t.screenHeight / 2) > 0.05 * t.screenHeight);
    check('each screen server gets the tap at the centre of its frame', offCentre.length === 0, offCentre);
    await d.click('[data-test=device-card] [data-test=card-nav-4]');
    const backs = await eventually('the mirrored back key', async () => {
      const k = await Promise.all(instances.map(async (i) => (await controls(i, 'inject_keycode')).filter((e) => e.keycode === 4).length));
      return k.every((n) => n >= 2) ? k : null;
    });
    check('"返回" sends BACK to all 16', !!backs, backs);

    // A quality change resizes the running streams: no new relay connection, the same sessions.
    const sessionIds = async () => (await page(`return await window.__VORNALE__.core.invoke('stream_sessions', {});`)).sessions.map((x) => x.device).sort();
    const before = await sessionIds();
    await d.exec(`window.__wsOpened = 0; const W = window.WebSocket; window.WebSocket = class extends W { constructor(...a) { super(...a); window.__wsOpened += 1; } };`);
    await d.click('[data-test=wall-quality]');
    await d.waitFor('the quality options', async () => d.exec(`return [...document.querySelectorAll('.el-select-dropdown__item')].some((e) => e.offsetParent !== null)`), 5000);
    await d.click('.el-select-dropdown__item:not(.is-selected)');
    const quality = await d.exec(`return localStorage.getItem('wallPreviewQuality')`);
    await sleep(3000);
    const opened = await d.exec(`return window.__wsOpened`);
    const after = await sessionIds();
    check('a quality change opens no new relay connection', quality !== 'smooth' && opened === 0 && JSON.stringify(before) === JSON.stringify(after), { quality, opened, before, after });

    // Live off: no session keeps a viewer.
    await clickCheckbox('live-toggle');
    const idle = await eventually(
      'no viewers',
      async () => {
        const r = await page(`return await window.__VORNALE__.core.invoke('stream_sessions', {});`);
        return r.sessions.every((s) => s.viewers === 0) ? r.sessions : null;
      },
      30000,
    );
    check('live off leaves every session at 0 viewers', !!idle, await page(`return await window.__VORNALE__.core.invoke('stream_sessions', {});`));

    // A batch stop of three instances, each taking 6 s (room for the second click on a loaded machine), one
    // refused: busy tiles, a second batch refused meanwhile, then a panel that counts both outcomes and names the
    // failure.
    const box = boxes[0];
    await sim.call('POST', `/boxes/${box.ip}/android`, {
      op: 'add',
      instances: [5, 6, 7].map((s) => ({ name: `rec_${s}`, indexNum: s })),
    });
    const fault = (f) => sim.call('POST', `/boxes/${box.ip}/android`, { op: 'fault', fault: f });
    await fault({ op: 'stop', name: 'rec_6', code: 500, message: 'device busy', delayMs: 6000 });
    await fault({ op: 'stop', delayMs: 6000 });
    // Each of the three slots has a recorded proxy line.
    for (const s of [5, 6, 7])
      await page(`await window.__VORNALE__.core.invoke('set_slot_use_ip', arguments[0]);`, { host: box.ip, indexNum: s, containerName: `rec_${s}`, useIp: `10.0.0.${s}:1080` });
    const linesBefore = (await page(`return await window.__VORNALE__.core.invoke('list_slot_states', { host: arguments[0] });`, box.ip)).filter((x) => x.useIp);
    await settle('the record-only instances listed', [7, 4, 4, 4]);
    // "全选" toggles between all and none: all first (the new cards join the wall), then none.
    const rec5 = `[data-slot-key="${box.deviceId}#5"]`;
    await eventually('all picked', async () => {
      if ((await d.exec(`return document.querySelector('[data-test=select-all]').innerText`)) === '全不选' && (await d.exec(`return !!document.querySelector(arguments[0])`, rec5))) return true;
      await d.click('[data-test=select-all]');
      return null;
    });
    await d.click('[data-test=select-all]');
    for (const s of [5, 6, 7]) await d.click(`[data-slot-key="${box.deviceId}#${s}"] .device-card__name`);
    const label = await d.exec(`return document.querySelector('[data-test=batch-menu]').innerText`);
    check('the batch menu counts the three picked', label.includes('批量操作（3）'), label);
    await d.click('[data-test=batch-menu]');
    const stopLabel = await d.exec(`return document.querySelector('[data-test=action-menu] [data-key=stop]').innerText`);
    check('the batch menu offers "关机（3台）"', stopLabel.includes('关机（3台）'), stopLabel);
    await d.click('[data-test=action-menu] [data-key=stop]');
    const busy = await eventually('busy tiles', async () => {
      const t = await d.exec(`return [...document.querySelectorAll('[data-test=card-busy]')].map((e) => e.innerText)`);
      return t.length === 3 ? t : null;
    });
    check('the three tiles show "正在关机" with the time spent', !!busy && busy.every((t) => t.includes('正在关机') && t.includes('已用')), busy);
    await d.click('[data-test=batch-menu]');
    await d.click('[data-test=action-menu] [data-key=stop]');
    const refused = await eventually('the refusal', async () => ((await text()).includes('上一项操作仍在执行，请等待完成后再试') ? true : null), 5000);
    check('a second batch meanwhile is refused', refused === true, await text());
    const result = await eventually('the batch result', async () => d.exec(`return document.querySelector('[data-test=batch-panel]')?.innerText || null`).then((t) => (t && t.includes('成功') ? t : null)), 30000);
    check(
      'the batch panel reads "关机完成", "3 / 3", "成功 2 台 · 失败 1 台"',
      !!result && result.includes('关机完成') && result.includes('3 / 3') && result.includes('成功 2 台 · 失败 1 台'),
      result,
    );
    await d.click('[data-test=batch-failures]');
    const reasons = await eventually('the failure list', async () => d.exec(`return document.querySelector('.batch-failures-box')?.innerText || null`));
    check('"查看失败" lists "rec_6（device busy）" under "失败原因"', !!reasons && reasons.includes('失败原因') && reasons.includes('rec_6（device busy）'), reasons);
    const stops = (await sim.call('GET', `/boxes/${box.ip}/requests`)).filter((e) => e.method === 'POST' && e.path === '/android/stop').map((e) => e.body?.name);
    check('the box got exactly three POST /android/stop, one per instance', JSON.stringify([...stops].sort()) === '["rec_5","rec_6","rec_7"]', stops);
    const linesAfter = (await page(`return await window.__VORNALE__.core.invoke('list_slot_states', { host: arguments[0] });`, box.ip)).filter((x) => x.useIp);
    check('the three slots\' proxy lines are cleared, the failed one\'s too', linesBefore.length === 3 && linesAfter.length === 0, { linesBefore, linesAfter });
    const power = await eventually('power on the stopped cards', async () => {
      await page(`await B.cloud().refreshSidebar(true);`);
      const has = await Promise.all([5, 6, 7].map((s) => d.exec(`return !!document.querySelector('[data-slot-key="${box.deviceId}#${s}"] [data-test=card-power]')`)));
      return has[0] && has[2] ? has : null;
    });
    check('the stopped cards offer power, the failed one runs on', !!power && power[1] === false, power);
  } catch (e) {
    check('the run ends without an exception', false, e && e.stack ? e.stack : String(e));
  } finally {
    await d.stop().catch(() => {});
    driverProcess.kill();
    spawnSync(ADB, ['kill-server'], { env, timeout: 10000 });
    sim.child.stdin.end();
    await new Promise((r) => {
      sim.child.once('exit', r);
      setTimeout(() => {
        sim.child.kill('SIGKILL');
        r();
      }, 15000);
    });
    await removeHome(home);
  }
  tally.finish();
}

main();
