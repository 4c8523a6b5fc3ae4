// Gesture recording in the real console: W3C pointer actions on a live tile of the devices wall go through the
// relay to the fake screen server and into the page's recorder; the recording is saved to the library, renamed
// and deleted there; a console whose gesture engine refuses the start leaves the loop to the page. Run under
//   dbus-run-session -- xvfb-run -a node gesture_record_e2e.mjs --console <binary> --refusing <binary>
//     --sim <sim.mjs> --repo <source> --out <folder> [--driver D]
// Everything talks to loopback only. Without root or Debian's adb the run is skipped.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './loopback.mjs';
import { cliArgs, endRun, openSignedIn, privateHomeEnv, reportBreak, startSim, Tally } from './run_support.mjs';
import { Driver, sleep } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const REFUSING = path.resolve(args.refusing);
const REPO = path.resolve(args.repo);
const DRIVER = args.driver || 'WebKitWebDriver';
const ADB = '/usr/bin/adb';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const LANDSCAPE_TEXT = '横屏画面上的划动没有录入：手势按竖屏记录，请把云机转回竖屏后再划';

const tally = new Tally();
const check = tally.check;

async function main() {
  if (process.getuid?.() !== 0 || !fs.existsSync(ADB)) {
    console.log('skip: the simulator needs root and Debian adb');
    return;
  }
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-gesture-record-e2e-'));
  const sim = await startSim(path.resolve(args.sim), 900);
  const member = await sim.call('POST', '/member', {});
  const apiPort = await freePort();
  const env = privateHomeEnv(home, {
    ADB,
    ANDROID_ADB_SERVER_PORT: String(await freePort()),
    SCRCPY_SERVER_JAR: path.join(REPO, 'console/resources/scrcpy-v4.1/scrcpy-server'),
    VORNALE_IME_APK: path.join(REPO, 'console/resources/adb-ime/vornale-ime.apk'),
    VORNALE_MEMBER_BASE: member.base,
    VORNALE_STREAM_TRACE_DIR: path.join(home, 'trace'),
    SSL_CERT_FILE: member.caFile,
  });
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const text = () => d.exec('return document.body.innerText');
  const eventually = (what, fn, ms = 15000) => d.waitFor(what, fn, ms).catch(() => null);
  const waitText = (what, want, ms = 15000) => eventually(what, async () => ((await text()).includes(want) ? true : null), ms);
  const page = async (body, ...a) => {
    const r = await d.run(`const B = window.__vornaleBoxes; const G = await window.__vornaleGestures(); ${body}`, ...a);
    if (r.err !== undefined) throw new Error(r.err);
    return r.ok;
  };
  // A value as typed: the input event carries it to the page's model.
  const setInput = (css, value) =>
    d.exec(`const i = document.querySelector(arguments[0]); i.value = arguments[1]; i.dispatchEvent(new Event('input', { bubbles: true }))`, css, value);
  const visible = (css) => d.exec(`const e = document.querySelector(arguments[0]); return !!e && e.getClientRects().length > 0`, css);
  // A button of the recorder panel or the loop dialog by its text.
  const clickButton = (scope, label) => d.click({ css: `${scope} button`, text: label });
  const toasts = () => d.exec(`return [...document.querySelectorAll('.el-message')].map((m) => m.innerText.trim())`);
  const waitToast = (what, want) => eventually(what, async () => ((await toasts()).find((t) => t.includes(want)) ?? null), 10000);
  const messageBox = () =>
    d.exec(`const b = document.querySelector('.el-message-box'); if (!b || !b.getClientRects().length) return null;
      return { title: b.querySelector('.el-message-box__title')?.innerText.trim(), message: b.querySelector('.el-message-box__message')?.innerText.trim(),
        input: b.querySelector('.el-message-box__input input')?.value ?? null, error: b.querySelector('.el-message-box__errormsg')?.innerText.trim() ?? '' }`);
  const waitBox = (what) => d.waitFor(what, messageBox, 10000);
  const boxButton = (primary) => d.click(primary ? '.el-message-box__btns .el-button--primary' : '.el-message-box__btns button:not(.el-button--primary)');
  const waitBoxGone = () => eventually('the message box to close', async () => ((await messageBox()) ? null : true), 10000);
  const rec = () => page(`const s = G.recorder.state; return { armed: s.armed, key: s.deviceKey, gestures: s.gestures.map((g) => g.kind), pauses: s.pauses, videoW: s.videoW, videoH: s.videoH };`);
  const listed = () => d.exec(`return [...document.querySelectorAll('[data-test=recorded-gesture]')].map((r) => r.innerText.replace(/\\s+/g, ' '))`);
  const warnings = () => d.exec(`return [...document.querySelectorAll('[data-test=recorder-warning]')].map((r) => r.innerText.trim())`);

  try {
    // Box A: a portrait and a landscape instance with screen servers; boxes B and C: record-only instances whose
    // automation agents know them by name.
    const boxA = await sim.call('POST', '/boxes', { apiPort, agent: false, slots: 4 });
    const portrait = await sim.call('POST', `/boxes/${boxA.ip}/instances`, { slot: 1, name: 'a1', knobs: { screen: '720x1280' } });
    const landscape = await sim.call('POST', `/boxes/${boxA.ip}/instances`, { slot: 2, name: 'a2', knobs: { screen: '1280x720' } });
    const agentBoxes = [];
    const loopDevices = [];
    for (const [prefix, screen] of [
      ['b', '720x1280'],
      ['c', '1080x1920'],
    ]) {
      const box = await sim.call('POST', '/boxes', { apiPort });
      const names = [1, 2, 3, 4, 5].map((i) => `${prefix}${i}`);
      await sim.call('POST', `/boxes/${box.ip}/android`, { op: 'add', instances: names.map((name, i) => ({ name, indexNum: i + 1 })) });
      for (const name of names) {
        await sim.call('POST', `/boxes/${box.ip}/agent/devices`, { name, screen });
        loopDevices.push({ box, name, screen });
      }
      agentBoxes.push(box);
    }
    const hostOf = (b, i) => ({ id: b.deviceId, name: `box-${i + 1}`, ip: b.ip, port: apiPort, deviceId: b.deviceId });
    const controls = async (inst) => (await sim.call('GET', `/instances/${inst.id}/logs?kind=control`)).filter((e) => e.name === 'inject_touch');
    const keyOf = (inst) => inst.serial;
    const card = (slot) => `[data-slot-key="${boxA.deviceId}#${slot}"]`;
    const tile = (slot) => `${card(slot)} [data-test=stream-picture]`;
    const tileId = async (slot) => d.element(tile(slot));
    const openLoopDialog = async () => {
      const entry = `[data-test=action-menu] [data-key=gestureLoop]`;
      for (let i = 0; i < 3 && !(await d.exec(`return !!document.querySelector(arguments[0])`, '[data-test=action-menu] [data-key=automation]')); i += 1) {
        await d.click('[data-test=batch-menu]');
        await sleep(300);
      }
      await d.click('[data-test=action-menu] [data-key=automation]');
      await d.waitFor('the gesture loop entry', () => d.exec(`return !!document.querySelector(arguments[0])`, entry), 5000);
      await d.click(entry);
      await d.waitFor('the loop dialog', () => visible('[data-test=gesture-loop-dialog]'), 10000);
    };
    // Closes the loop dialog when it is open (recording hides it).
    const closeLoopDialog = async () => {
      if (await visible('[data-test=gesture-loop-dialog]')) await d.click('[data-test=gesture-loop-dialog] .el-dialog__headerbtn');
      await eventually('the loop dialog to close', async () => ((await visible('[data-test=gesture-loop-dialog]')) ? null : true), 5000);
    };
    // "全选" puts every instance on the wall and picks it; "全不选" then leaves them shown and unpicked.
    const showAllPickNone = async () => {
      const allText = () => d.exec(`return document.querySelector('[data-test=select-all]').innerText`);
      for (let i = 0; i < 3 && (await allText()) !== '全不选'; i += 1) {
        await d.click('[data-test=select-all]');
        await sleep(300);
      }
      await d.click('[data-test=select-all]');
      await eventually('none picked', async () => ((await allText()) === '全选' ? true : null), 5000);
    };
    const togglePick = (slot) => d.click(`${card(slot)} .device-card__name`);
    // Armed on that instance, with the loop dialog's overlay gone (while it fades out it takes the pointer).
    const armedOn = (inst) =>
      d.waitFor(`recording armed on ${inst.name}`, async () => {
        const overlay = await d.exec(`return [...document.querySelectorAll('.el-overlay')].some((o) => o.getClientRects().length > 0)`);
        return !overlay && (await visible('[data-test=recorder-armed]')) && (await rec()).key === keyOf(inst) ? true : null;
      }, 90000);
    // An upward drag through the middle of a tile: down at 30 % below its centre, 420 ms up to 30 % above.
    const dragUp = async (slot) => {
      const id = await tileId(slot);
      const h = await d.exec(`return document.querySelector(arguments[0]).getBoundingClientRect().height`, tile(slot));
      const dy = Math.round(h * 0.3);
      return [
        { type: 'pointerMove', duration: 0, origin: { [ELEMENT]: id }, x: 0, y: dy },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerMove', duration: 420, origin: { [ELEMENT]: id }, x: 0, y: -dy },
        { type: 'pointerUp', button: 0 },
      ];
    };
    const tapAt = async (slot, dx, dy) => [
      { type: 'pointerMove', duration: 0, origin: { [ELEMENT]: await tileId(slot) }, x: dx, y: dy },
      { type: 'pointerDown', button: 0 },
      { type: 'pause', duration: 60 },
      { type: 'pointerUp', button: 0 },
    ];
    const swipeThenTap = async (slot) => d.pointer([...(await dragUp(slot)), { type: 'pause', duration: 1000 }, ...(await tapAt(slot, -20, 10))]);
    // The drag and, a second later, the tap on a1, with the touches the screen server got. A loaded machine can
    // stretch the tap's press past 400 ms (it then counts as a swipe, as it should): such a take is recorded
    // again by "完成录制" and "重录".
    const recordSwipeAndTap = async () => {
      for (let attempt = 1; ; attempt += 1) {
        const before = (await controls(portrait)).length;
        await swipeThenTap(1);
        const state = await eventually('two recorded gestures', async () => {
          const r = await rec();
          return r.gestures.length >= 2 ? r : null;
        });
        const touches = await eventually('the touches at the screen server', async () => {
          const t = (await controls(portrait)).slice(before);
          return t.filter((x) => x.action === 1).length >= 2 ? t : null;
        });
        if (state?.gestures.join() === 'swipe,tap' || attempt === 3) return { state, touches };
        console.log(`take ${attempt} recorded ${state?.gestures.join()}: again`);
        await d.click('[data-test=recorder-finish]');
        await clickButton('[data-test=gesture-recorder-panel]', '重录');
        await armedOn(portrait);
      }
    };

    await openSignedIn(d, CONSOLE);
    await page(`await B.cloud().replaceHosts(arguments[0]);`, [hostOf(boxA, 0)]);
    await d.exec(`location.hash = '#/cloud/devices'`);
    await d.waitFor('the devices page', () => visible('[data-test=select-all]'), 30000);
    await page(`B.cloud().stopPolling();`);
    await d.waitFor('both instances of box A', async () => {
      await page(`await B.cloud().refreshSidebar(true);`);
      await showAllPickNone();
      return d.exec(`return !!document.querySelector(arguments[0]) && !!document.querySelector(arguments[1])`, card(1), card(2));
    }, 60000);

    // Live preview on, a1 picked, "● 录制新手势" from the loop dialog: the panel records once a1's tile shows.
    await d.click('[data-test=live-toggle] input');
    await d.waitFor('a1 painted', () => d.exec(`const c = document.querySelector(arguments[0]); return !!c && c.width > 8`, tile(1)), 90000);
    // A loaded machine can take a while from the first picture to a working control channel: a tap that reaches
    // the screen server before recording starts.
    await d.waitFor('a tap through a1\'s tile', async () => {
      const n = (await controls(portrait)).length;
      await d.pointer(await tapAt(1, 0, 0));
      await sleep(1000);
      return (await controls(portrait)).length > n ? true : null;
    }, 60000);
    await togglePick(1);
    await openLoopDialog();
    await d.click('[data-test=gld-record]');
    await armedOn(portrait);
    const armedText = await d.exec(`return document.querySelector('[data-test=recorder-armed]').innerText`);
    check('"● 录制新手势" on a1: "正在录制手势"', armedText.includes('正在录制手势') && armedText.includes('a1'), armedText);

    // An upward drag and a tap a second later reach the screen server and list as two gestures.
    const { touches } = await recordSwipeAndTap();
    const downs = (touches ?? []).filter((t) => t.action === 0);
    check('the drag and the tap reach the screen server as touches (2 downs, moves, 2 ups)',
      downs.length === 2 && (touches ?? []).some((t) => t.action === 2) && downs[1].y - downs[0].y < 0, touches?.map((t) => [t.action, t.x, t.y]));
    const two = await eventually('two recorded gestures', async () => ((await listed()).length === 2 ? listed() : null));
    check('they list as 向上滑动 and 点了一下', !!two && two[0].includes('向上滑动') && two[1].includes('点了一下'), two);
    let state = await rec();
    let before = 0;
    check('one pause of about a second between them', state.pauses.length === 1 && state.pauses[0][0] >= 900 && state.pauses[0][0] <= 2500, state.pauses);

    // A wheel over the tile is pointed out, not recorded.
    const wheelId = await tileId(1);
    await d
      .actions([{ type: 'wheel', id: 'wheel', actions: [{ type: 'scroll', x: 0, y: 0, deltaX: 0, deltaY: 120, origin: { [ELEMENT]: wheelId } }] }])
      .catch((e) => {
        console.log(`the driver took no wheel action (${String(e).slice(0, 120)}): a wheel event in the page instead`);
        return d.exec(`const c = document.querySelector(arguments[0]); const b = c.getBoundingClientRect();
          c.dispatchEvent(new WheelEvent('wheel', { deltaY: 120, clientX: b.left + b.width / 2, clientY: b.top + b.height / 2, bubbles: true, cancelable: true }));`, tile(1));
      });
    const wheel = await eventually('the wheel warning', async () => ((await warnings()).includes('滚轮与键盘不作为手势，请用手指划') ? true : null));
    check('a wheel shows "滚轮与键盘不作为手势，请用手指划" and records nothing', wheel === true && (await rec()).gestures.length === 2, await warnings());

    // Undo drops the tap and its pause; twelve taps after it make thirteen gestures: the oldest (the swipe)
    // goes with the oldest pause.
    await clickButton('[data-test=gesture-recorder-panel]', '撤销上一个');
    state = await rec();
    check('撤销上一个: the swipe alone, no pause', state.gestures.join() === 'swipe' && state.pauses.length === 0 && (await listed()).length === 1, state);
    // One press at a time, each a little apart (presses in quick succession would make double clicks), until
    // the recorder holds twelve and the swipe has gone.
    const shape = () => page(`const s = G.recorder.state; return { n: s.gestures.length, first: s.gestures[0]?.kind, pauses: s.pauses.length };`);
    for (let i = 0; i < 20; i += 1) {
      const was = await shape();
      if (was.n === 12 && was.first !== 'swipe') break;
      await d.pointer(await tapAt(1, 30 - 5 * (i % 12), 0));
      await eventually('the press recorded', async () => {
        const now = await shape();
        return now.n !== was.n || now.first !== was.first ? true : null;
      }, 5000);
      await sleep(600);
    }
    const full = await eventually('twelve short presses recorded', async () => {
      const r = await page(`const s = G.recorder.state; return { n: s.gestures.length, pauses: s.pauses, spans: s.gestures.map((g) => Math.max(...g.points.map((p) => p.ny)) - Math.min(...g.points.map((p) => p.ny))) };`);
      return r.n === 12 && r.spans.every((v) => v < 0.04) ? r : null;
    }, 20000);
    // Every press after the swipe left no vertical extent: a 13th gesture dropped the swipe and its pause.
    check('a 13th gesture drops the first with its pause: 12 presses, 11 pauses, each measured',
      !!full && full.pauses.length === 11 && full.pauses.every(([a]) => a > 0) && (await listed()).length === 12, full ?? (await rec()));

    // "完成录制", "重录": the drag and the tap again, saved as hc-swipe.
    await d.click('[data-test=recorder-finish]');
    await clickButton('[data-test=gesture-recorder-panel]', '重录');
    await armedOn(portrait);
    const { state: again, touches: recorded } = await recordSwipeAndTap();
    check('重录 starts over: the drag and the tap again', again?.gestures.join() === 'swipe,tap', again);
    await d.click('[data-test=recorder-finish]');
    await setInput('input[data-test=recorder-name], [data-test=recorder-name] input', 'hc-swipe');
    await d.click('[data-test=recorder-save]');
    const saved = await waitToast('the saved text', '已保存「hc-swipe」');
    check('saved: "已保存「hc-swipe」（2 个手势）· 这台和其它云机都能用 · 建议先试放一次"', saved === '已保存「hc-swipe」（2 个手势）· 这台和其它云机都能用 · 建议先试放一次', saved);

    const rows = await page(`return await window.__VORNALE__.core.invoke('rpa_gesture_list', {});`);
    const row = rows.find((r) => r.name === 'hc-swipe');
    const stored = row ? JSON.parse(row.payloadJson) : null;
    const firstDown = recorded?.find((t) => t.action === 0);
    const first = stored?.gestures[0]?.points[0];
    check(
      'rpa_gesture_list: a swipe and a tap, one pause pair, recordedFrom with the device key and video size',
      rows.length === 1 && !!stored && stored.gestures.map((g) => g.kind).join() === 'swipe,tap' && stored.gapsMs.length === 1 &&
        stored.gapsMs[0][0] === stored.gapsMs[0][1] && stored.recordedFrom.deviceKey === keyOf(portrait) && row.sourceDevice === keyOf(portrait) &&
        !!firstDown && stored.recordedFrom.videoW === firstDown.screenWidth && stored.recordedFrom.videoH === firstDown.screenHeight,
      { rows, firstDown },
    );
    check(
      'the first point is the first touch down over the screen size',
      !!first && Math.abs(first.nx - firstDown.x / firstDown.screenWidth) < 1e-6 && Math.abs(first.ny - firstDown.y / firstDown.screenHeight) < 1e-6,
      { first, firstDown },
    );

    // The dialog came back with the new gesture: the same name again asks first; "取消" keeps the stored one.
    await d.waitFor('the loop dialog again', () => visible('[data-test=gesture-loop-dialog]'), 10000);
    await d.click('[data-test=gld-record]');
    await armedOn(portrait);
    await d.pointer(await tapAt(1, 0, 0));
    await eventually('one recorded gesture', async () => ((await listed()).length === 1 ? true : null));
    await d.click('[data-test=recorder-finish]');
    await setInput('input[data-test=recorder-name], [data-test=recorder-name] input', 'hc-swipe');
    await d.click('[data-test=recorder-save]');
    const ask = await waitBox('the same-name question').catch(() => null);
    check('a name the library holds asks first ("同名手势")',
      ask?.title === '同名手势' && ask?.message === '手势库里已有「hc-swipe」，保存会替换它原来的手势。继续保存？', ask);
    await boxButton(false);
    await waitBoxGone();
    const kept = JSON.parse((await page(`return await window.__VORNALE__.core.invoke('rpa_gesture_list', {});`))[0].payloadJson);
    check('"取消" keeps the stored gesture', kept.gestures.length === 2, kept.gestures.length);
    await clickButton('[data-test=gesture-recorder-panel]', '丢弃');
    await closeLoopDialog();

    // A landscape source: the touches reach its screen server, nothing is recorded, the warning says why.
    await togglePick(1);
    await togglePick(2);
    await openLoopDialog();
    await d.click('[data-test=gld-record]');
    await armedOn(landscape);
    await d.waitFor('a2 painted', () => d.exec(`const c = document.querySelector(arguments[0]); return !!c && c.width > c.height`, tile(2)), 90000);
    before = (await controls(landscape)).length;
    await d.pointer([...(await dragUp(2)), { type: 'pause', duration: 300 }, ...(await tapAt(2, 0, 0))]);
    const landTouches = await eventually('the landscape touches', async () => {
      const t = (await controls(landscape)).slice(before);
      return t.filter((x) => x.action === 1).length >= 2 ? t : null;
    });
    const landWarn = await eventually('the landscape warning', async () => ((await warnings()).includes(LANDSCAPE_TEXT) ? true : null));
    state = await rec();
    check('a landscape source records nothing and says so', !!landTouches && landWarn === true && state.gestures.length === 0 && (await listed()).length === 0, { state, warnings: await warnings() });
    await clickButton('[data-test=gesture-recorder-panel]', '丢弃');

    // The library in the loop dialog, and a rename.
    await openLoopDialog();
    await d.click('[data-test=gld-tab-mine] input');
    const entry = await eventually('the library entry', async () => {
      const e = await d.exec(`return [...document.querySelectorAll('[data-test=gld-library-entry]')].map((x) => x.innerText.replace(/\\s+/g, ' '))`);
      return e.length ? e : null;
    });
    const tab = await d.exec(`return document.querySelector('[data-test=gld-tab-mine]').innerText.trim()`);
    const seconds = (stored.gestures[0].durationMs + stored.gestures[1].durationMs) / 1000;
    check('"我的手势（1）": hc-swipe, "2 个手势 · …s", "用 0 次", "含点击"',
      tab.startsWith('我的手势（1）') && entry?.length === 1 && entry[0].includes('hc-swipe') && entry[0].includes(`2 个手势 · ${(Math.round(seconds * 100) / 100).toFixed(2)}s`) &&
        entry[0].includes('用 0 次') && entry[0].includes('含点击'), { tab, entry, seconds });
    await clickButton('[data-test=gld-library-entry]', '重命名');
    const prompt = await waitBox('the rename prompt');
    check('"重命名" asks "新的手势名" (重命名手势), prefilled', prompt.title === '重命名手势' && prompt.message === '新的手势名' && prompt.input === 'hc-swipe', prompt);
    await setInput('.el-message-box__input input', ' ');
    await boxButton(true);
    const blank = await eventually('the blank refusal', async () => ((await messageBox())?.error === '名字不能为空' ? true : null), 5000);
    check('a blank name: "名字不能为空"', blank === true, await messageBox());
    await setInput('.el-message-box__input input', 'hc-swipe-2');
    await boxButton(true);
    const renamed = await waitToast('the rename toast', '已重命名');
    const renamedRows = await page(`return (await window.__VORNALE__.core.invoke('rpa_gesture_list', {})).map((r) => r.name);`);
    check('renamed: "已重命名", stored as hc-swipe-2', renamed === '已重命名' && renamedRows.join() === 'hc-swipe-2', { renamed, renamedRows });
    await closeLoopDialog();
    await d.click('[data-test=live-toggle] input');

    // A console that refuses the loop's start: the page runs the ten devices of boxes B and C itself.
    await d.stop();
    await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: REFUSING, args: ['--automation'] } } });
    // The kept session may sign in by itself.
    await d.waitFor('the first page', async () => {
      const h = await d.exec('return location.hash');
      return h.startsWith('#/auth/login') || (h.startsWith('#/') && (await d.exec('return !!window.__vornaleGestures'))) ? true : null;
    }, 30000);
    if ((await d.exec('return location.hash')).startsWith('#/auth/login')) {
      await d.waitFor('the start screen to leave', async () => d.exec(`return !document.getElementById('startup')`), 15000);
      await d.type('input[data-test=target]', '13800138000');
      await d.type('input[data-test=password]', 'secret1');
      await d.click('button[data-test=login]');
      await d.waitFor('signed in', async () => !(await d.exec('return location.hash')).startsWith('#/auth/login'), 15000);
    }
    await page(`await B.cloud().replaceHosts(arguments[0]);`, [boxA, ...agentBoxes].map(hostOf));
    await d.exec(`location.hash = '#/cloud/devices'`);
    await d.waitFor('the devices page', () => visible('[data-test=select-all]'), 30000);
    await page(`B.cloud().stopPolling();`);
    await d.waitFor('the ten record-only instances', async () => {
      await page(`await B.cloud().refreshSidebar(true);`);
      await showAllPickNone();
      return d.exec(`return arguments[0].every((b) => [1, 2, 3, 4, 5].every((s) => !!document.querySelector('[data-slot-key="' + b + '#' + s + '"]')))`, agentBoxes.map((b) => b.deviceId));
    }, 60000);
    for (const b of agentBoxes) for (const s of [1, 2, 3, 4, 5]) await d.click(`[data-slot-key="${b.deviceId}#${s}"] .device-card__name`);
    await openLoopDialog();
    await d.click('[data-test=gld-tab-mine] input');
    await eventually('the library entry', () => d.exec(`return document.querySelectorAll('[data-test=gld-library-entry]').length === 1 || null`));
    // Variation off, 3~3 s, one round, no long pauses, ten at a time.
    await d.exec(
      `const dlg = document.querySelector('[data-test=gesture-loop-dialog]');
       const numbers = [...dlg.querySelectorAll('.el-input-number input')];
       const set = (i, v) => { numbers[i].value = String(v); numbers[i].dispatchEvent(new Event('input', { bubbles: true })); numbers[i].dispatchEvent(new Event('change', { bubbles: true })); };
       set(0, 10); set(1, 3); set(2, 3); set(3, 1);`,
    );
    const switchesOn = await d.exec(
      `const dlg = document.querySelector('[data-test=gesture-loop-dialog]');
       return [...[...dlg.querySelectorAll('.el-switch')].filter((s) => s.innerText.includes('偶发长停顿')), dlg.querySelector('[data-test=gld-human]')].filter((s) => s.classList.contains('is-checked'));`,
    );
    for (const s of switchesOn) await d.click(s);
    const footer = await d.exec(`return document.querySelector('.gld__footer-note').innerText`);
    check('the dialog holds 10 devices, 3~3 s, 1 round', footer.includes('hc-swipe-2') && footer.includes('3~3 秒') && footer.includes('1 轮') && footer.includes('10 台'), footer);
    await d.click('[data-test=gld-start]');
    const tag = await eventually('the page-side tag', () => d.exec(`return document.querySelector('[data-test=gld-runner-tag]')?.innerText.trim() || null`), 20000);
    check('refused by the console: "本地执行（关页面会停）"', tag === '本地执行（关页面会停）', tag);
    const ended = await eventually('the page-side run to end', async () => {
      const m = await d.exec(`return document.querySelector('[data-test=gld-message]')?.innerText.trim() || ''`);
      return m.startsWith('已结束') ? m : null;
    }, 90000);
    check('the page-side run ends: "已结束：10 台 · 共 10 轮"', ended === '已结束：10 台 · 共 10 轮', ended);
    const calls = (await Promise.all(agentBoxes.map((b) => sim.call('GET', `/boxes/${b.ip}/agent/calls`)))).flat();
    const [sw, tp] = stored.gestures;
    for (const dev of loopDevices) {
      const mine = calls.filter((c) => c.device === dev.name).map((c) => ({ path: c.path.slice(5), body: JSON.parse(c.body) }));
      const [w, h] = dev.screen.split('x').map(Number);
      const near = (v, f, size) => Math.abs(v - f * size) <= 2;
      const swipe = mine.find((c) => c.path === 'swipe')?.body;
      const click = mine.find((c) => c.path === 'click')?.body;
      const ok = mine.some((c) => c.path === 'dump_ui') && mine.some((c) => c.path === 'shell' && c.body.cmd === 'wm size') && !!swipe && !!click &&
        near(swipe.x1, sw.points[0].nx, w) && near(swipe.y1, sw.points[0].ny, h) && near(swipe.x2, sw.points[1].nx, w) && near(swipe.y2, sw.points[1].ny, h) &&
        near(click.x, tp.points[0].nx, w) && near(click.y, tp.points[0].ny, h);
      check(`${dev.name}: the page's player probes it (dump_ui, wm size) and plays the swipe and the tap in its ${dev.screen}`, ok, { paths: mine.map((c) => c.path), swipe, click });
    }

    // Deleting the gesture: its question, "已删除", an empty library.
    await clickButton('[data-test=gld-library-entry]', '删除');
    const del = await waitBox('the delete question');
    check('"删除" asks first (删除手势)', del.title === '删除手势' && del.message === '删除手势「hc-swipe-2」？删掉后正在跑的任务不受影响（运行中的手势已加载在内存里）。', del);
    await boxButton(true);
    const gone = await waitToast('the delete toast', '已删除');
    const emptyText = await waitText('the empty library', '手势库还是空的 —— 点上面的「录制新手势」，在设备画面上划一下就有了');
    const left = await page(`return await window.__VORNALE__.core.invoke('rpa_gesture_list', {});`);
    check('deleted: "已删除", the library empty', gone === '已删除' && emptyText === true && left.length === 0, { gone, left });
  } catch (e) {
    await reportBreak(check, d, args.out, 'gesture_record_e2e', e);
  } finally {
    await endRun({ d, driverProcess, sim, home });
    tally.finish();
  }
}

main();
