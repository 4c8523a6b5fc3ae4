#!/usr/bin/env node
// Writing profiles to many V2 instances from the real console's devices page, run by hand under a virtual display:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" node bench/profiles/profile_apply.mjs \
//     [--console build/console/src/vornale-console] [--boxes 10] [--per-box 20] [--delay 200] [--runs 3]
// Every simulated instance answers its write after --delay ms. The slowest single write is the longest of
// --runs one-instance batches (confirm to the result text entering the page, marked by the page itself, so the
// bench's own polling adds nothing) after an untimed first one; the batch over all instances is timed the same way.
// Goal: all ÷ slowest single ≤ 1.5. Prints both, the ratio and the peak resident memory of the console and of
// its web process. Loopback only.
import fs from 'node:fs';
import path from 'node:path';
import { freePort } from '../../console/tests/shell/e2e/loopback.mjs';
import { boxWithInstances } from '../../console/tests/shell/e2e/sim_boxes.mjs';
import { sleep } from '../../console/tests/shell/e2e/webdriver_client.mjs';
import { consoleSession, option, root } from './console_session.mjs';

const CONSOLE = path.resolve(option('console', path.join(root, 'build/console/src/vornale-console')));
const BOXES = Number(option('boxes', '10'));
const PER_BOX = Number(option('per-box', '20'));
const DELAY = Number(option('delay', '200'));
const RUNS = Number(option('runs', '3'));

// Peak resident memory (VmHWM, MB) of the processes below `pid` whose command line names `what`.
function peakRss(pid, what) {
  const out = [];
  const walk = (p) => {
    for (const child of fs.readFileSync(`/proc/${p}/task/${p}/children`, 'utf8').trim().split(/\s+/).filter(Boolean)) {
      try {
        const cmd = fs.readFileSync(`/proc/${child}/cmdline`, 'utf8');
        const hwm = /VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${child}/status`, 'utf8'));
        if (cmd.includes(what) && hwm) out.push(Number(hwm[1]) / 1024);
        walk(child);
      } catch {
        // gone meanwhile
      }
    }
  };
  walk(pid);
  return out;
}

const { d, js, run, sim, sql, driverProcess, end } = await consoleSession(CONSOLE, 'profile-apply-bench-');
const visible = (css) => js(`const e = document.querySelector(arguments[0]); return !!e && e.offsetParent !== null`, css);

try {
  const count = BOXES * PER_BOX;
  sql(
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${count})
       INSERT INTO real_profile (id, kind, name, tags, source, android_ver, custom_json, payload_format, use_count, enabled, created_at, updated_at, fingerprint)
       SELECT printf('bench-%06d', i), 'v2_param', printf('profile-%06d', i), '[]', 'manual', 0,
              printf('{"imei":"35298147%07d","serialno":"B%06d"}', i, i), 'json', 0, 1, '2026-01-01 00:00:00', '2026-01-01 00:00:00', printf('fp-%06d', i)
       FROM n;`,
  );

  const hosts = [];
  while (hosts.length < BOXES) {
    const apiPort = await freePort();
    const n = hosts.length;
    const instances = Array.from({ length: PER_BOX }, (_, i) => ({ name: `b${n}-${i + 1}`, indexNum: i + 1, androidType: 'V2', api: true }));
    const { box } = await boxWithInstances(sim, apiPort, instances, { slots: PER_BOX });
    for (const inst of instances) await sim.call('POST', `/boxes/${box.ip}/android`, { op: 'apiRoute', name: inst.name, path: '/modifydev', delayMs: DELAY });
    hosts.push({ id: box.deviceId, name: `box-${n + 1}`, ip: box.ip, port: apiPort, deviceId: box.deviceId });
  }
  console.log(`${hosts.length} boxes × ${PER_BOX} V2 instances, each write answered after ${DELAY} ms`);
  await run(`await window.__vornaleBoxes.cloud().replaceHosts(arguments[0]);`, hosts);
  await js(`location.hash = '#/cloud/devices'`);
  await d.waitFor('the devices page', async () => js(`return !!document.querySelector('[data-test=select-all]')`), 60000);
  await run(`await window.__vornaleBoxes.cloud().refreshAll();`);

  // One batch over the picked instances: confirm to the result text in the page.
  async function batch(expect) {
    await d.waitFor('no batch panel', async () => !(await visible('[data-test=batch-panel]')), 60000).catch(() => null);
    await js(`document.querySelector('[data-test=batch-menu]').click()`);
    await d.waitFor('the batch menu', async () => js(`return !!document.querySelector('[data-test=action-menu] [data-key=paramSetting]')`));
    await js(`document.querySelector('[data-test=action-menu] [data-key=paramSetting]').dispatchEvent(new MouseEvent('mouseenter'))`);
    await d.waitFor('the profile entry', async () => js(`return !!document.querySelector('[data-test=action-menu] [data-key=writeProfile]')`));
    await js(`document.querySelector('[data-test=action-menu] [data-key=writeProfile]').click()`);
    await d.waitFor('the apply dialog', async () => visible('[data-test=apply-usable]'), 30000);
    await js(`[...document.querySelectorAll('[data-test=apply-dialog] .el-radio-button')].find((e) => e.innerText.trim() === '从库随机分配').click()`);
    await d.waitFor('the plan', async () => js(`return document.querySelector('[data-test=apply-confirm]').innerText.includes('（${expect} 台）')`), 30000);
    // The page's main thread while the batch runs: a 10 ms timer late by more than 50 ms counts as blocked time.
    await js(`document.querySelectorAll('.el-message').forEach((m) => m.remove());
      window.__blocked = 0;
      let last = performance.now();
      clearInterval(window.__lagProbe);
      window.__lagProbe = setInterval(() => { const now = performance.now(); if (now - last > 60) window.__blocked += now - last - 10; last = now; }, 10);
      // When every item has answered (the panel's count full), before the page's refresh after the batch.
      window.__itemsDone = null;
      window.__countWatch?.disconnect();
      window.__countWatch = new MutationObserver(() => {
        const c = document.querySelector('[data-test=batch-count]');
        if (window.__itemsDone === null && c && c.textContent.trim() === '${expect} / ${expect}') window.__itemsDone = performance.now() - window.__t0;
      });
      window.__countWatch.observe(document.body, { childList: true, subtree: true, characterData: true });
      // When the result message enters the page (the check below polls, so it sees it up to a poll later).
      window.__resultIn = null;
      window.__resultWatch?.disconnect();
      window.__resultWatch = new MutationObserver(() => {
        if (window.__resultIn === null && [...document.querySelectorAll('.el-message')].some((m) => m.textContent.includes('成功 ${expect}/${expect} 台'))) window.__resultIn = performance.now() - window.__t0;
      });
      window.__resultWatch.observe(document.body, { childList: true, subtree: true, characterData: true });
      performance.clearMarks('batch-refreshed');
      window.__t0 = performance.now(); document.querySelector('[data-test=apply-confirm]').click();`);
    const done = `成功 ${expect}/${expect} 台`;
    const wall = await d.waitFor('the batch result', async () => js(`return document.body.innerText.includes(arguments[0]) ? performance.now() - window.__t0 : null`, done), 300000);
    const [blocked, itemsDone, refreshed, resultIn] = await js(`clearInterval(window.__lagProbe); window.__countWatch.disconnect(); window.__resultWatch.disconnect();
      const refreshed = performance.getEntriesByName('batch-refreshed')[0];
      return [window.__blocked, window.__itemsDone, refreshed ? refreshed.startTime - window.__t0 : null, window.__resultIn]`);
    // The figure is when the result text entered the page, not when the poll above saw it (up to a poll later).
    const end = resultIn ?? wall;
    console.log(
      `  batch of ${expect}: ${end.toFixed(0)} ms (every item answered at ${itemsDone?.toFixed(0)} ms, refresh after it done at ${refreshed?.toFixed(0)} ms, ` +
        `seen by the poll at ${wall.toFixed(0)} ms), page main thread blocked ${blocked.toFixed(0)} ms of it`,
    );
    return end;
  }

  // Single writes: one card picked by its check box.
  await js(`document.querySelector('[data-test=scope-box] .el-checkbox').click()`);
  await d.waitFor('a card', async () => js(`return !!document.querySelector('[data-test=device-card] .el-checkbox')`), 30000);
  await js(`document.querySelector('[data-test=device-card] .device-card__head .el-checkbox input').click()`);
  await d.waitFor('one card picked', async () => js(`return !!document.querySelector('[data-test=device-card].is-selected')`), 10000);
  // One write first, untimed: the first opening loads the dialog's code and warms the relay, and a cold single
  // write as the divisor would flatter the ratio.
  console.log('warm-up:');
  await batch(1);
  const singles = [];
  for (let i = 0; i < RUNS; i += 1) singles.push(await batch(1));
  await js(`document.querySelector('[data-test=scope-clear]')?.click()`);
  await sleep(500);
  await d.click('[data-test=select-all]');
  await d.waitFor('all picked', async () => ((await js(`return document.querySelector('[data-test=select-all]').innerText`)) === '全不选' ? true : null), 30000);
  const all = await batch(hosts.length * PER_BOX);
  const slowest = Math.max(...singles);
  console.log(`single writes: ${singles.map((t) => t.toFixed(0)).join(', ')} ms (slowest ${slowest.toFixed(0)} ms)`);
  console.log(`all ${hosts.length * PER_BOX}: ${all.toFixed(0)} ms, ratio ${(all / slowest).toFixed(2)} (goal ≤ 1.5)`);
  // The page's main thread with the devices page shown and no batch running.
  await sleep(3000);
  const idle = await run(`let blocked = 0;
     let last = performance.now();
     const probe = setInterval(() => { const now = performance.now(); if (now - last > 60) blocked += now - last - 10; last = now; }, 10);
     await new Promise((r) => setTimeout(r, 5000));
     clearInterval(probe);
     return blocked;`);
  console.log(`devices page idle: main thread blocked ${idle.toFixed(0)} ms of 5000`);
  // Where a write's time goes besides the instance: the usage record, one after another and 200 at once.
  const usage = await run(
    `const one = (i) => window.__VORNALE__.core.invoke('profile_usage_append', { input: { profileId: 'bench-000001', device: 'd' + i, hostIp: '127.0.0.1', apiPort: '1', ok: true } });
     let t0 = performance.now();
     for (let i = 0; i < 20; i += 1) await one(i);
     const serial = (performance.now() - t0) / 20;
     t0 = performance.now();
     await Promise.all(Array.from({ length: 200 }, (_, i) => one(i)));
     return { serial, parallel200: performance.now() - t0 };`,
  );
  console.log(`usage record: ${usage.serial.toFixed(1)} ms each in a row, 200 at once ${usage.parallel200.toFixed(0)} ms`);
  const consoleRss = peakRss(driverProcess.pid, path.basename(CONSOLE));
  const webRss = peakRss(driverProcess.pid, 'WebKitWebProcess');
  console.log(`peak RSS: console ${consoleRss.map((m) => m.toFixed(0)).join(', ')} MB, web process ${webRss.map((m) => m.toFixed(0)).join(', ')} MB`);
} finally {
  await end();
}
