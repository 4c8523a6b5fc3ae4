#!/usr/bin/env node
// 应用管理 on an instance with many installed packages, over the simulated automation agent; run by hand as root
// under a virtual display:
//   dbus-run-session -- xvfb-run -a node bench/app_manage.mjs [--console build/console/src/vornale-console]
//                                                             [--packages 300] [--rounds 3]
// Reports, per opening of the dialog, the time until the list shows every package and until every row has its
// sizes (goal ≤ 3 s on the simulator).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from '../console/tests/shell/e2e/loopback.mjs';
import { endRun, openSignedIn, privateHomeEnv, secretServiceFor, startSim } from '../console/tests/shell/e2e/run_support.mjs';
import { batchEntryOnAll, sandboxedBox, showOnWall } from '../console/tests/shell/e2e/sandboxed_wall.mjs';
import { Driver, sleep } from '../console/tests/shell/e2e/webdriver_client.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => (argv.includes(`--${name}`) ? argv[argv.indexOf(`--${name}`) + 1] : fallback);
const CONSOLE = path.resolve(opt('console', path.join(root, 'build/console/src/vornale-console')));
const PACKAGES = Number(opt('packages', '300'));
const ROUNDS = Number(opt('rounds', '3'));

if (process.getuid?.() !== 0) {
  console.log('skip: the simulator needs root');
  process.exit(0);
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'app-manage-bench-'));
const sim = await startSim(path.join(root, 'sim/bin/sim.mjs'), 900);
const member = await sim.call('POST', '/member', {});
const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
const bareBus = await secretServiceFor(env, home, false);
const d = new Driver(await freePort(), 60000);
const driverProcess = spawn('WebKitWebDriver', [`--port=${d.port}`], { env, cwd: home, stdio: 'ignore' });

try {
  const apiPort = await freePort();
  const { box, insts } = await sandboxedBox(sim, apiPort, ['apps'], { agent: true });
  const apps = Array.from({ length: PACKAGES }, (_, i) => ({ pkg: `com.bench.app${String(i).padStart(3, '0')}`, versionCode: i + 1, apkKb: 20 + (i % 7) * 10, dataKb: 4 + (i % 5) * 4 }));
  await sim.call('POST', `/instances/${insts[0].id}/apps`, { apps });
  await openSignedIn(d, CONSOLE);
  await showOnWall(d, box, apiPort, 1);
  const listed = [];
  const sized = [];
  for (let r = 0; r < ROUNDS; r += 1) {
    await batchEntryOnAll(d, 'appManage');
    const t0 = Date.now(); // from the click on the menu entry
    let tList = null;
    let tSizes = null;
    let last = null;
    while (tSizes === null && Date.now() - t0 < 60000) {
      const s = await d.exec(
        `const c = document.querySelector('[data-test=app-count]'); const rows = [...document.querySelectorAll('[data-test=app-size]')];
         return { count: c ? c.innerText : '', rows: rows.length, waiting: rows.filter((e) => e.innerText.includes('读取中')).length,
                  error: document.querySelector('[data-test=app-error]')?.innerText || '' }`,
      );
      last = s;
      if (tList === null && Number((/已装 (\d+) 个/.exec(s.count) || [])[1]) >= PACKAGES) tList = Date.now() - t0;
      if (tList !== null && s.rows > 0 && s.waiting === 0) tSizes = Date.now() - t0;
      else await sleep(25);
    }
    listed.push(tList);
    sized.push(tSizes);
    console.log(`round ${r + 1}: list of ${PACKAGES} after ${tList ?? 'never'} ms, every size after ${tSizes ?? 'never'} ms${tSizes === null ? ` (${JSON.stringify(last)})` : ''}`);
    await d.exec(`document.querySelector('[data-test=app-manage-dialog]').closest('.el-overlay').querySelector('.el-dialog__headerbtn').click()`);
    await sleep(1000);
  }
  const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  if (!listed.includes(null) && !sized.includes(null)) console.log(`median: list ${med(listed)} ms, sizes ${med(sized)} ms (goal ≤ 3000)`);
} finally {
  await endRun({ d, driverProcess, sim, bareBus, home });
}
