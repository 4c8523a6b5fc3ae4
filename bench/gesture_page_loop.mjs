#!/usr/bin/env node
// Path timing of the page's own gesture loop (the page's player through the console's HTTP relay) beside the
// console's engine on the same 50 agent-only devices of 5 simulated boxes, in the real console; run by hand
// under a virtual display:
//   dbus-run-session -- xvfb-run -a node bench/gesture_page_loop.mjs [--console build/console/src/vornale-console]
//       [--rounds 3]
// Each round is one path of 60 points over 1 s (replayed as its 8 thinned points), variation off, all 50
// devices at once. Move lateness: a move's arrival at the agent after its time on the path clock, counted from
// the reply to the path's touch down (the engine's own bench) and from the down's arrival (what the device sees).
// Prints p50/p99 per side at agent delays 0 and 20 ms (every touch answered that much later) and the page's
// figures as a ratio to the engine's.
import { sleep } from '../console/tests/shell/e2e/webdriver_client.mjs';
import { opt, pct, withConsole } from './gesture_console_run.mjs';

const ROUNDS = Number(opt('rounds', '3'));

const points = Array.from({ length: 60 }, (_, i) => ({ nx: 0.1 + (0.8 * i) / 59, ny: 0.5, t: Math.round((i * 1000) / 59) }));
const macro = { id: 'macro_bench', name: 'bench-path', source: 'macro', gestures: [{ kind: 'path', points, durationMs: 1000, deviation: 0.05 }], gapsMs: [] };
const options = { human: false, intervalMs: [3000, 3000], maxRounds: ROUNDS, longPause: false, wakeScreen: false, openApp: '' };

await withConsole({ name: 'gesture-page-loop', boxes: 5, perBox: 10, screen: '1080x2400' }, async ({ sim, boxes, devices, page, d }) => {
  const calls = async () => (await Promise.all(boxes.map((b) => sim.call('GET', `/boxes/${b.ip}/agent/calls`)))).flat();

  // The planned times of the path's points, as the console holds them (the page plans the same way).
  let plannedT = null;
  // `from` is "repliedMs" (the engine's own bench: its clock starts once the down is answered) or "arrivedMs"
  // (the device's view: the stroke began when the down arrived).
  const lateness = (log, from) => {
    const out = [];
    const byDevice = new Map();
    for (const c of log.filter((x) => x.path === '/rpa/touch')) {
      if (!byDevice.has(c.device)) byDevice.set(c.device, []);
      byDevice.get(c.device).push({ ...c, body: JSON.parse(c.body) });
    }
    for (const touches of byDevice.values()) {
      for (let i = 0; i < touches.length; i += 1) {
        if (touches[i].body.action !== 'down') continue;
        const clock0 = touches[i][from];
        for (let k = 1; i + k < touches.length && touches[i + k].body.action === 'move' && k < plannedT.length; k += 1) {
          out.push(touches[i + k].arrivedMs - (clock0 + plannedT[k]));
        }
      }
    }
    return out;
  };
  const clearLog = () => Promise.all(boxes.map((b) => sim.call('DELETE', `/boxes/${b.ip}/agent/calls`)));
  const setDelay = (ms) =>
    Promise.all(boxes.map((b) => (ms ? sim.call('POST', `/boxes/${b.ip}/agent/faults`, { path: '/rpa/touch', delayMs: ms }) : sim.call('DELETE', `/boxes/${b.ip}/agent/faults`))));

  for (const delay of [0, 20]) {
    await setDelay(delay);
    const result = {};
    for (const side of ['engine', 'page']) {
      await clearLog();
      if (side === 'engine') {
        await page(`await G.host.start({ devices: arguments[0], macro: arguments[1], options: arguments[2], concurrency: 50, staggerMaxMs: 1 });`, devices, macro, options);
        if (!plannedT) {
          const s = await page(`return await window.__VORNALE__.core.invoke('gesture_run_status', { runId: G.host.state.runId });`);
          plannedT = s[0].devices[0].nextRounds[0].gestures[0].points.map((p) => p.t);
        }
        await d.waitFor('the engine run to end', () => page(`return ['stopped', 'failed'].includes(G.host.state.phase) || null;`), 240000);
      } else {
        await page(`await G.local.start({ devices: arguments[0], macro: arguments[1], options: arguments[2], concurrency: 50, staggerMaxMs: 1 });`, devices, macro, options);
      }
      const log = await calls();
      for (const from of ['repliedMs', 'arrivedMs']) {
        const late = lateness(log, from);
        result[`${side} ${from}`] = { p50: pct(late, 0.5), p99: pct(late, 0.99), n: late.length };
      }
      await sleep(500);
    }
    for (const [from, what] of [
      ['repliedMs', 'after the down\'s reply'],
      ['arrivedMs', 'after the down\'s arrival'],
    ]) {
      const e = result[`engine ${from}`];
      const p = result[`page ${from}`];
      console.log(
        `agent delay ${String(delay).padStart(2)} ms, ${what.padEnd(24)}: engine p50 ${e.p50.toFixed(1)} p99 ${e.p99.toFixed(1)} ms; ` +
          `page p50 ${p.p50.toFixed(1)} p99 ${p.p99.toFixed(1)} ms; page/engine p50 ${(p.p50 / e.p50).toFixed(2)} p99 ${(p.p99 / e.p99).toFixed(2)} (${p.n} moves each)`,
      );
    }
  }
  console.log(`planned point times (ms): ${plannedT?.join(', ')}`);
});
