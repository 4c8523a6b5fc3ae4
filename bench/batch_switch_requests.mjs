#!/usr/bin/env node
// A batch image switch of 48 Android-13 instances on 4 simulated boxes in the real console, with the devices page
// open the whole time: the requests each box receives per minute while the switch runs (goal: at most 90), split
// into the switch's own (change-image, task-status, lists of stopped instances) and the rest (the page's polls).
// Run by hand under a virtual display:
//   dbus-run-session -- xvfb-run -a node bench/batch_switch_requests.mjs [--console build/console/src/vornale-console]
//       [--per-box 12] [--read-ms 0]
// --read-ms slows each task-status read on the box (a box that takes its time answering).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from '../console/tests/shell/e2e/loopback.mjs';
import { endRun, privateHomeEnv, startSim } from '../console/tests/shell/e2e/run_support.mjs';
import { Driver } from '../console/tests/shell/e2e/webdriver_client.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => (argv.includes(`--${name}`) ? argv[argv.indexOf(`--${name}`) + 1] : fallback);
const CONSOLE = path.resolve(opt('console', path.join(root, 'build/console/src/vornale-console')));
const PER_BOX = Number(opt('per-box', '12'));
const DRIVER = opt('driver', 'WebKitWebDriver');
const IMAGE13 = 'registry.sim/android:13a';
const TARGET = 'registry.sim/android:13b';
const MIRRORS = [IMAGE13, TARGET].map((url, i) => ({
  id: String(i + 1), name: `sim-android13-${i}`, url, os_ver: 'and13', sys_ver: '5', ttype: 'q1_v3', ttype2: null, sys_ver_des: '', state: '1', is_test: false, sort: i,
}));
const SWITCH_PATHS = new Set(['/android/change-image', '/android/task-status']);

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-batch-switch-bench-'));
const sim = await startSim(path.join(root, 'sim/bin/sim.mjs'), 1200);
const member = await sim.call('POST', '/member', {});
const vendor = await sim.call('POST', '/vendor', {});
await sim.call('POST', '/vendor/routes', { route: '/api/api.php?type=get_mirror_list2', body: { code: 200, msg: 'success', data: MIRRORS } });
const apiPort = await freePort();
const boxes = [];
for (let b = 0; b < 4; b += 1) {
  const box = await sim.call('POST', '/boxes', { apiPort, agent: false, model: 'q1-sim' });
  await sim.call('POST', `/boxes/${box.ip}/android`, { op: 'knobs', images: [IMAGE13, TARGET] });
  await sim.call('POST', `/boxes/${box.ip}/android`, {
    op: 'add',
    instances: Array.from({ length: PER_BOX }, (_, i) => ({ name: `b${b}_${i + 1}`, indexNum: i + 1, androidType: 'V3', image: IMAGE13 })),
  });
  boxes.push(box);
}
const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile, VORNALE_VENDOR_HTTP_BASE: vendor.httpBase });
const d = new Driver(await freePort(), 60000);
const driverProcess = spawn(DRIVER, [`--port=${d.port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
const js = (body, ...a) => d.exec(body, ...a);
const page = async (body, ...a) => {
  const r = await d.run(`const B = window.__vornaleBoxes; ${body}`, ...a);
  if (r.err !== undefined) throw new Error(r.err);
  return r.ok;
};
const tasks = () =>
  js(`const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('taskCenter'); return JSON.parse(JSON.stringify(s ? s.tasks : []));`);

try {
  await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
  await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: CONSOLE, args: ['--automation'] } } });
  await d.waitFor('the sign-in page', async () => (await js('return location.hash')).startsWith('#/auth/login'), 30000);
  await d.waitFor('the start screen to leave', async () => js(`return !document.getElementById('startup')`), 15000);
  await d.type('input[data-test=target]', '13800138000');
  await d.type('input[data-test=password]', 'secret1');
  await d.click('button[data-test=login]');
  await d.waitFor('signed in', async () => !(await js('return location.hash')).startsWith('#/auth/login'), 15000);
  await page(`await B.cloud().replaceHosts(arguments[0]);`, boxes.map((b, i) => ({ id: b.deviceId, name: `box-${i + 1}`, ip: b.ip, port: apiPort, deviceId: b.deviceId })));
  await js(`location.hash = '#/cloud/devices'`);
  await d.waitFor('the devices page', async () => js(`return !!document.querySelector('[data-test=select-all]')`), 30000);
  await page(`await B.cloud().refreshAll();`);
  await js(`document.querySelector('[data-test=select-all]').click()`);
  await d.waitFor('48 cards', async () => ((await js(`return document.querySelectorAll('[data-test=device-card]').length`)) === 4 * PER_BOX ? true : null), 30000);
  if ((await js(`return document.querySelector('[data-test=select-all]').innerText`)) !== '全不选') await js(`document.querySelector('[data-test=select-all]').click()`);
  await d.waitFor('all picked', async () => ((await js(`return document.querySelector('[data-test=select-all]').innerText`)) === '全不选' ? true : null), 10000);
  await js(`document.querySelector('[data-test=batch-menu]').click()`);
  await js(`document.querySelector('[data-test=action-menu] [data-key=deviceControl]')?.dispatchEvent(new MouseEvent('mouseenter'))`);
  await d.waitFor('the switch entry', async () => js(`return !!document.querySelector('[data-test=action-menu] [data-key=switchImage]')`), 10000);
  await js(`document.querySelector('[data-test=action-menu] [data-key=switchImage]').click()`);
  await d.waitFor('the batch dialog', async () => js(`return !!document.querySelector('[data-test=batch-switch-dialog] [data-test=mirror-trigger]')`), 15000);
  await d.waitFor('the image list', async () => js(`return !document.querySelector('[data-test=batch-switch-dialog] [data-test=mirror-trigger]').classList.contains('is-loading') || null`), 15000);
  await js(`document.querySelector('[data-test=batch-switch-dialog] [data-test=mirror-trigger]').click()`);
  await d.waitFor('the target image', async () =>
    js(`const i = [...document.querySelectorAll('[data-test=mirror-item]')].find((x) => x.offsetParent && x.innerText.includes('sim-android13-1')); if (!i) return null; i.click(); return true;`),
  );
  const t0 = Date.now();
  await js(`document.querySelector('[data-test=batch-switch-go]').click()`);
  await d.waitFor('the switch tasks', async () => {
    const t = (await tasks()).filter((x) => x.type === 'switch-image-batch');
    return t.length === 4 && t.every((x) => x.endTime) ? t : null;
  }, 30 * 60 * 1000);
  const t1 = Date.now();
  const minutes = Math.max((t1 - t0) / 60000, 1 / 60);
  console.log(`batch switch of ${4 * PER_BOX} instances on 4 boxes: ${((t1 - t0) / 1000).toFixed(1)} s`);
  for (const [i, b] of boxes.entries()) {
    const log = (await sim.call('GET', `/boxes/${b.ip}/requests`)).filter((r) => r.t >= t0 && r.t <= t1);
    const own = log.filter((r) => SWITCH_PATHS.has(r.path)).length;
    console.log(
      `box-${i + 1}: ${(log.length / minutes).toFixed(1)} requests/min (switch ${(own / minutes).toFixed(1)}, other ${((log.length - own) / minutes).toFixed(1)}; ${log.length} in all)`,
    );
  }
} finally {
  await endRun({ d, driverProcess, sim, home });
}
