// Gesture loops in the real console: a stored gesture looped on ten automation-agent devices of three simulated
// boxes by the console's gesture engine (the page plans and feeds the rounds, the task center follows the run),
// then the same batch run by the page itself through the console's HTTP relay. Run under
//   dbus-run-session -- xvfb-run -a node gestures_e2e.mjs --console <binary> --sim <sim.mjs> --out <folder> [--driver D]
// Results are read from the agents' call logs, the console's commands and the page's loop state. Loopback only.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './loopback.mjs';
import { cliArgs, endRun, privateHomeEnv, reportBreak, startSim, Tally } from './run_support.mjs';
import { Driver } from './webdriver_client.mjs';

const args = cliArgs();
const CONSOLE = path.resolve(args.console);
const DRIVER = args.driver || 'WebKitWebDriver';
const APP = 'com.ss.android.ugc.aweme';

const tally = new Tally();
const check = tally.check;

const macro = {
  id: 'macro_e2e',
  name: 'hc-swipe',
  source: 'macro',
  gestures: [
    { kind: 'swipe', points: [{ nx: 0.5, ny: 0.8, t: 0 }, { nx: 0.5, ny: 0.22, t: 420 }], durationMs: 420, deviation: 0 },
    { kind: 'tap', points: [{ nx: 0.25, ny: 0.5, t: 0 }], durationMs: 60, deviation: 0 },
  ],
  gapsMs: [[1000, 1000]],
  recordedFrom: { deviceKey: 'e2e:1', videoW: 720, videoH: 1280 },
};
const options = { human: false, intervalMs: [3000, 3000], maxRounds: 2, longPause: false, wakeScreen: true, openApp: APP };

// Signals the console the driver started (the driver's own child, found by its process id): SIGKILL as a crash
// would end it, SIGTERM as the system asks it to quit. The ids signalled.
function killConsole(driverPid, signal = 'SIGKILL') {
  const children = fs.readFileSync(`/proc/${driverPid}/task/${driverPid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  const signalled = [];
  for (const pid of children) {
    const exe = fs.readlinkSync(`/proc/${pid}/exe`);
    if (exe === CONSOLE) {
      process.kill(pid, signal);
      signalled.push(pid);
    }
  }
  return signalled;
}

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-gestures-e2e-'));
  const sim = await startSim(path.resolve(args.sim));
  const member = await sim.call('POST', '/member', {});
  const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
  const d = new Driver(await freePort(), 60000);
  const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const hash = () => d.exec('return location.hash');
  const page = async (body, ...a) => {
    const r = await d.run(`const G = await window.__vornaleGestures(); ${body}`, ...a);
    if (r.err !== undefined) throw new Error(r.err);
    return r.ok;
  };

  try {
    // Box A: four 720×1280; box B: three 1080×1920; box C: three 1080×2400 shown as 720×1280, one with its screen off.
    const specs = [
      ['a', 4, { screen: '720x1280' }],
      ['b', 3, { screen: '1080x1920' }],
      ['c', 3, { screen: '1080x2400', override: '720x1280' }],
    ];
    const boxes = [];
    const devices = [];
    for (const [prefix, n, spec] of specs) {
      const box = await sim.call('POST', '/boxes', { apiPort: await freePort() });
      boxes.push(box);
      for (let i = 1; i <= n; i += 1) {
        const name = `${prefix}${i}`;
        await sim.call('POST', `/boxes/${box.ip}/agent/devices`, { name, ...spec, screenOn: name !== 'c1' });
        devices.push({ hostIp: box.ip, machine: name, label: name, size: spec.override || spec.screen });
      }
    }
    const calls = async () => (await Promise.all(boxes.map((b) => sim.call('GET', `/boxes/${b.ip}/agent/calls`)))).flat();
    const clearCalls = () => Promise.all(boxes.map((b) => sim.call('DELETE', `/boxes/${b.ip}/agent/calls`)));

    // Signs in unless the kept session already did; the layout (and its gesture re-attach) then starts.
    const signIn = async () => {
      await d.waitFor('the first page', async () => ((await hash()).startsWith('#/auth/login') || (await d.exec('return !!window.__vornaleGestures')) ? true : null), 30000);
      if (!(await hash()).startsWith('#/auth/login')) return;
      await d.type('input[data-test=target]', '13800138000');
      await d.type('input[data-test=password]', 'secret1');
      await d.click('button[data-test=login]');
      await d.waitFor('signed in', async () => !(await hash()).startsWith('#/auth/login'), 15000);
    };
    await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
    await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } });
    await d.waitFor('the sign-in page', async () => (await hash()).startsWith('#/auth/login'), 30000);
    await signIn();

    // The library keeps the gesture; its use is counted once a loop starts from it.
    const id = await page('return await G.library.createGesture(arguments[0].name, arguments[0]);', macro);
    const lib = await page('return await G.library.loadLibrary();');
    check('the library holds hc-swipe with a swipe and a tap and one pause pair', lib.length === 1 && lib[0].macro.name === 'hc-swipe' &&
      lib[0].macro.gestures.map((g) => g.kind).join() === 'swipe,tap' && lib[0].macro.gapsMs.length === 1, lib);

    // A trial plays the first gesture once through the relay; a landscape device plays nothing.
    await sim.call('POST', `/boxes/${boxes[0].ip}/agent/devices`, { name: 'land', screen: '1920x1080' });
    const trial = await page('return await G.local.trial({ hostIp: arguments[0], machine: "a2", label: "a2", macro: arguments[1], options: arguments[2] });', boxes[0].ip, macro, options);
    const trialCalls = (await calls()).filter((c) => c.device === 'a2').map((c) => {
      const b = JSON.parse(c.body);
      return c.path === '/rpa/shell' ? `shell ${b.cmd} ${b.timeout}` : c.path.slice(5);
    });
    check('a trial: check, connect, is_screen_on, dump_ui, wm size, the swipe', trialCalls.join('|') ===
      'check|connect|is_screen_on|dump_ui|shell wm size 10|swipe' && trial.from.x === 360 && trial.from.y === 1024, { trialCalls, trial });
    const land = await d.run('const G = await window.__vornaleGestures(); try { await G.local.trial({ hostIp: arguments[0], machine: "land", macro: arguments[1], options: arguments[2] }); return "played"; } catch (e) { return e.message; }', boxes[0].ip, macro, options);
    const landCalls = (await calls()).filter((c) => c.device === 'land').map((c) => c.path);
    check('a 1920×1080 device: the landscape text, nothing played', land.ok === '设备处于横屏（1920×1080），手势坐标按竖屏录制，暂不支持' && !landCalls.includes('/rpa/swipe'), { land, landCalls });
    await clearCalls();

    // The console's engine runs the ten devices; the page hands it planned rounds and follows the run.
    const loopDevices = devices.map(({ hostIp, machine, label }) => ({ hostIp, machine, label }));
    const runId = await page(
      `const id = await G.host.start({ devices: arguments[0], macro: arguments[1], options: arguments[2], concurrency: 10, staggerMaxMs: 1 });
       G.binding.attachGestureLoop(G.tasks, { macroName: arguments[1].name, maxRounds: 2, runId: id });
       await G.library.markGestureUsed(arguments[3]);
       return id;`,
      loopDevices, { ...macro, id }, options, id,
    );
    check('one console run started', typeof runId === 'string' && runId.length > 0, runId);
    const ended = await d.waitFor('the console run to end', async () => {
      const s = await page('return { phase: G.host.state.phase, message: G.host.state.message, rows: G.host.state.rows.map((r) => [r.machine, r.phase, r.round]) };');
      return s.phase === 'stopped' || s.phase === 'failed' ? s : null;
    }, 90000);
    check('the run ended with 10 devices and 20 rounds', ended.phase === 'stopped' && ended.message.includes('10 台') && ended.message.includes('20 轮'), ended);
    check('every row ran 2 rounds', ended.rows.every((r) => r[2] === 2), ended.rows);
    const task = await page(`return G.tasks.tasks.filter((t) => t.type === 'gesture-loop').map((t) => ({ title: t.title, runId: t.gesture && t.gesture.runId }));`);
    check('the task center lists the run as 手势循环 · hc-swipe', task.some((t) => t.title.includes('手势循环') && t.title.includes('hc-swipe') && t.runId === runId), task);
    const used = await page('return (await G.library.loadLibrary())[0].useCount;');
    check('the gesture counts one use', used === 1, used);

    const log = await calls();
    const of = (machine) => log.filter((c) => c.device === machine).map((c) => ({ path: c.path.slice(5), body: JSON.parse(c.body) }));
    for (const dev of devices) {
      const mine = of(dev.machine);
      const [w, h] = dev.size.split('x').map(Number);
      const px = (f, size) => Math.min(size - 1, Math.max(0, Math.round(f * size)));
      const paths = mine.map((c) => c.path);
      const prep = ['check', 'connect', 'is_screen_on', 'shell'].every((p) => paths.includes(p)) &&
        mine.some((c) => c.path === 'shell' && c.body.cmd === 'wm size') &&
        mine.some((c) => c.path === 'open_app' && c.body.pkg === APP);
      const swipes = mine.filter((c) => c.path === 'swipe');
      const clicks = mine.filter((c) => c.path === 'click');
      const s0 = swipes[0]?.body ?? {};
      const okSwipe = swipes.length === 2 && s0.x1 === px(0.5, w) && s0.y1 === px(0.8, h) && Math.abs(s0.y2 - 0.22 * h) <= 1;
      const okClick = clicks.length === 2 && clicks[0].body.x === px(0.25, w) && clicks[0].body.y === px(0.5, h);
      const woke = dev.machine !== 'c1' || mine.some((c) => c.path === 'key' && c.body.code === 26);
      const last = mine[mine.length - 1];
      const lifted = last?.path === 'touch' && last.body.action === 'up';
      check(`${dev.machine}: prepared, woken when off, 2 swipes and 2 clicks in its ${dev.size}, then a lift`, prep && okSwipe && okClick && woke && lifted, { paths, s0, click: clicks[0]?.body, last });
    }

    // A long run: pausing holds new gestures, a reload of the page takes the same run over, stopping lifts.
    await clearCalls();
    const three = loopDevices.filter((x) => ['a1', 'b1', 'c2'].includes(x.machine));
    const longId = await page(
      `const id = await G.host.start({ devices: arguments[0], macro: arguments[1], options: arguments[2], concurrency: 3, staggerMaxMs: 1 });
       G.binding.attachGestureLoop(G.tasks, { macroName: arguments[1].name, maxRounds: 30, runId: id });
       return id;`,
      three, macro, { ...options, maxRounds: 30 },
    );
    const gestures = async () => (await calls()).filter((c) => c.path === '/rpa/swipe' || c.path === '/rpa/click').length;
    await d.waitFor('a round on every device', async () => {
      const rounds = await page('return G.host.state.rows.map((r) => r.round);');
      return rounds.length === 3 && rounds.every((r) => r >= 1) ? true : null;
    }, 60000);
    await page('await G.host.pause();');
    const atPause = await gestures();
    await new Promise((r) => setTimeout(r, 4000));
    const settled = await gestures();
    await new Promise((r) => setTimeout(r, 7000));
    const held = await gestures();
    check('paused: at most the gestures in flight, then none', settled - atPause <= 6 && held === settled, { atPause, settled, held });

    // The old document answers until the reload replaces it: wait for a document without its mark.
    await d.exec('window.__beforeReload = true; location.reload()');
    const again = await d
      .waitFor('the run taken over after the reload', async () => {
        const r = await d.run('const f = window.__vornaleGestures; if (window.__beforeReload || !f) return null; const G = await f(); return G.host.state.useHost ? G.host.state.runId : null;');
        return r.ok || null;
      }, 30000)
      .catch(() => null);
    check('a reload re-attaches the same run id', again === longId, { again, longId });
    await page('await G.host.resume();');
    await d.waitFor('gestures after resuming', async () => ((await gestures()) > held ? true : null), 20000);
    check('resuming plays again', true);
    await page('await G.host.stop();');
    const stopped = await d.waitFor('every row stopped', async () => {
      await page('await G.host.sync();');
      const st = await page('return { phase: G.host.state.phase, rows: G.host.state.rows.map((r) => r.phase) };');
      return st.rows.length === 3 && st.rows.every((p) => p === 'stopped') ? st : null;
    }, 30000);
    const lastOf = (machine, log) => log.filter((c) => c.device === machine).map((c) => ({ path: c.path.slice(5), body: JSON.parse(c.body) })).at(-1);
    const afterStop = await calls();
    check('stopped: rows 已停止 and every device lifted last', stopped.phase === 'stopped' &&
      three.every((x) => lastOf(x.machine, afterStop)?.path === 'touch' && lastOf(x.machine, afterStop)?.body.action === 'up'), stopped);

    // The console killed mid-run: after a restart the run is listed as interrupted, and continuing it plays only
    // the rounds each device still had to go.
    // A batch on the three devices, once each has run two rounds; its run id.
    const startCutRun = async (runMacro, runOptions) => {
      await clearCalls();
      const runId = await page(
        `const id = await G.host.start({ devices: arguments[0], macro: arguments[1], options: arguments[2], concurrency: 3, staggerMaxMs: 1 });
         G.binding.attachGestureLoop(G.tasks, { macroName: arguments[1].name, maxRounds: arguments[2].maxRounds, runId: id });
         return id;`,
        three, runMacro, runOptions,
      );
      await d.waitFor('two rounds on every device', async () => {
        const rounds = await page('return G.host.state.rows.map((r) => r.round);');
        return rounds.length === 3 && rounds.every((r) => r >= 2) ? true : null;
      }, 60000);
      return runId;
    };
    // The console started again: the interrupted task the page lists, with the stored run it came from.
    const interruptedAfterRestart = async () => {
      await d.stop().catch(() => undefined);
      await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } });
      await signIn();
      return d.waitFor('the interrupted task', async () => {
        const r = await d.run(`const f = window.__vornaleGestures; if (!f) return null; const G = await f();
          const t = G.tasks.tasks.find((x) => x.type === 'gesture-loop' && x.status === 'interrupted');
          if (!t) return null;
          const runs = await window.__VORNALE__.core.invoke('gesture_run_history', { limit: 10 });
          return { id: t.id, stage: t.stage, message: t.message, runId: t.gesture.runId, machines: t.gesture.interrupted.machines,
                   startTime: t.startTime, stored: runs.find((x) => x.id === t.gesture.runId) };`);
        return r.ok || null;
      }, 30000);
    };
    const cutId = await startCutRun(macro, { ...options, maxRounds: 5 });
    killConsole(driverProcess.pid);
    const cut = await interruptedAfterRestart();
    check('after a restart the run shows 已中断（可继续）and its rounds', cut.runId === cutId && cut.stage === '已中断（可继续）' && /^上次跑到 \d+ 轮 · 3 台$/.test(cut.message), cut);
    await clearCalls();
    const resumed = await page('return await G.binding.continueGestureLoop(G.tasks, arguments[0]);', cut.id);
    check('一键继续 starts a run counting on', resumed === '已续跑（沿用计数）：3 台，从已有轮数接着算', resumed);
    const continued = await page(
      `const runs = await window.__VORNALE__.core.invoke('gesture_run_history', { limit: 10 });
       const task = G.tasks.find(arguments[1]);
       return { newId: G.host.state.runId, old: runs.find((r) => r.id === arguments[0]), task: { status: task?.status, stage: task?.stage } };`,
      cut.runId,
      cut.id,
    );
    check('the interrupted run is stored as continued by the new batch',
      continued.old?.status === 'stopped' && continued.old?.stopReason === `已续跑（新批次 ${continued.newId}）`, continued);
    check('the interrupted batch is listed as stopped with 已续跑, never as a success',
      continued.task.status === 'cancelled' && continued.task.stage === '已续跑', continued.task);
    const done = await d.waitFor('the continued run to end', async () => {
      const st = await page('return { phase: G.host.state.phase, rows: G.host.state.rows.map((r) => [r.machine, r.round]) };');
      return st.phase === 'stopped' || st.phase === 'failed' ? st : null;
    }, 90000);
    const swipesAfter = (await calls()).filter((c) => c.path === '/rpa/swipe');
    const played = Object.fromEntries(cut.machines.map((m) => [m.machine, swipesAfter.filter((c) => c.device === m.machine).length]));
    check('each device plays 5 minus its stored rounds and its row counts on to 5',
      cut.machines.every((m) => played[m.machine] === 5 - m.rounds) && done.rows.every((r) => r[1] === 5), { machines: cut.machines, played, rows: done.rows });

    // The console asked to quit mid-run (SIGTERM): its last save keeps every round the agents were sent, and the
    // batch keeps its own start time after the restart. One swipe a round, so that each swipe is one round.
    const swipeOnly = { ...macro, gestures: [macro.gestures[0]], gapsMs: [] };
    const quitId = await startCutRun(swipeOnly, { ...options, intervalMs: [1000, 1000], maxRounds: 30 });
    const quitting = killConsole(driverProcess.pid, 'SIGTERM');
    await d.waitFor('the console to quit', async () => (quitting.every((pid) => !fs.existsSync(`/proc/${pid}`)) ? true : null), 30000);
    const restartedAt = Date.now();
    const sentBeforeQuit = (await calls()).filter((c) => c.path === '/rpa/swipe');
    const quit = await interruptedAfterRestart();
    const storedRounds = Object.fromEntries((quit.stored?.devices ?? []).map((x) => [x.machine, x.rounds]));
    const swipesSent = Object.fromEntries(three.map((x) => [x.machine, sentBeforeQuit.filter((c) => c.device === x.machine).length]));
    check('after SIGTERM the stored rounds of each device are the swipes its agent got',
      quit.runId === quitId && three.every((x) => swipesSent[x.machine] >= 2 && storedRounds[x.machine] === swipesSent[x.machine]), { storedRounds, swipesSent });
    const [date, time] = String(quit.stored?.startedAt).split(' ');
    const storedStart = new Date(`${date}T${time}`).getTime();
    check('the cut-off batch is listed with its own start, not the restart',
      quit.startTime === storedStart && quit.startTime < restartedAt - 1000, { startTime: quit.startTime, storedStart, restartedAt });
    await page('await G.binding.dismissGestureLoop(G.tasks, arguments[0]);', quit.id);

    // The same batch run by the page itself, through the console's HTTP relay.
    await clearCalls();
    const local = await page(
      `await G.local.start({ devices: arguments[0], macro: arguments[1], options: arguments[2], concurrency: 10, staggerMaxMs: 1 });
       return { phase: G.local.view.phase, message: G.local.view.message };`,
      loopDevices, macro, { ...options, maxRounds: 1 },
    );
    check('the page-side batch ends: 10 devices, 10 rounds', local.phase === 'stopped' && local.message === '已结束：10 台 · 共 10 轮', local);
    const pageLog = await calls();
    const dumps = new Set(pageLog.filter((c) => c.path === '/rpa/dump_ui').map((c) => c.device));
    check('the page-side player probes the UI tree of every device', dumps.size === 10, [...dumps]);
  } catch (e) {
    await reportBreak(check, d, args.out, 'gestures_e2e', e);
  } finally {
    await endRun({ d, driverProcess, sim, home });
    tally.finish();
  }
}

main();
