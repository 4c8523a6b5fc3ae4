#!/usr/bin/env node
// One large file to four instances through the devices page's 上传文件 drawer (the instance upload of the real
// console), beside `curl -F` to the same instance APIs; run by hand as root under a virtual display:
//   dbus-run-session -- xvfb-run -a node bench/instance_upload.mjs [--console build/console/src/vornale-console]
//                                                                 [--mib 200] [--instances 4]
// Reports MB/s of both and their ratio, and the peak resident memory of the console process and of its web
// process (sampled every 100 ms) against their resting size before the run.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from '../console/tests/shell/e2e/loopback.mjs';
import { endRun, openSignedIn, privateHomeEnv, secretServiceFor, startSim } from '../console/tests/shell/e2e/run_support.mjs';
import { batchEntryOnAll, giveFile, sandboxedBox, showOnWall } from '../console/tests/shell/e2e/sandboxed_wall.mjs';
import { Driver, sleep } from '../console/tests/shell/e2e/webdriver_client.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => (argv.includes(`--${name}`) ? argv[argv.indexOf(`--${name}`) + 1] : fallback);
const CONSOLE = path.resolve(opt('console', path.join(root, 'build/console/src/vornale-console')));
const MIB = Number(opt('mib', '200'));
const N = Number(opt('instances', '4'));

if (process.getuid?.() !== 0) {
  console.log('skip: the simulator needs root');
  process.exit(0);
}

// The processes below `pid`, each with its command name.
function descendants(pid) {
  const kids = new Map();
  for (const p of fs.readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(p));
    } catch {}
  }
  const out = [];
  const walk = (p) => {
    for (const k of kids.get(p) || []) {
      out.push(k);
      walk(k);
    }
  };
  walk(pid);
  return out;
}

const rssKb = (pid) => {
  try {
    return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  } catch {
    return 0;
  }
};
const commOf = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};

// Resident memory of the console and of its web process(es), in MiB.
function memory(driverPid) {
  const all = descendants(driverPid);
  const sum = (test) => all.filter((p) => test(commOf(p))).reduce((n, p) => n + rssKb(p), 0) / 1024;
  return { console: sum((c) => c.startsWith('vornale-console')), page: sum((c) => c.startsWith('WebKitWebProces')) };
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'instance-upload-bench-'));
const big = path.join(home, 'big.bin');
{
  const fd = fs.openSync(big, 'w');
  const chunk = Buffer.alloc(1 << 20);
  for (let i = 0; i < MIB; i += 1) {
    for (let j = 0; j < chunk.length; j += 4) chunk.writeUInt32LE((i * 2654435761 + j * 40503) >>> 0, j);
    fs.writeSync(fd, chunk);
  }
  fs.closeSync(fd);
}
const sim = await startSim(path.join(root, 'sim/bin/sim.mjs'), 1800);
const member = await sim.call('POST', '/member', {});
const env = privateHomeEnv(home, { VORNALE_MEMBER_BASE: member.base, SSL_CERT_FILE: member.caFile });
const bareBus = await secretServiceFor(env, home, false);
const d = new Driver(await freePort(), 600000);
const driverProcess = spawn('WebKitWebDriver', [`--port=${d.port}`], { env, cwd: home, stdio: 'ignore' });

try {
  const apiPort = await freePort();
  const { box, insts } = await sandboxedBox(sim, apiPort, Array.from({ length: N }, (_, i) => `up${i + 1}`));
  await openSignedIn(d, CONSOLE);
  await showOnWall(d, box, apiPort, N);
  await batchEntryOnAll(d, 'uploadFiles');
  await d.waitFor('the upload drawer', async () => d.exec(`return !!document.querySelector('[data-test=upload-run]')`), 10000);
  await giveFile(d, '[data-test=upload-drawer] input[type=file]', big);
  await d.waitFor('the file', async () => (await d.exec(`return document.querySelector('[data-test=upload-run]').innerText`)).includes('1 个文件'), 30000);
  await sleep(2000);
  const rest = memory(driverProcess.pid);
  const peak = { ...rest };
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      const m = memory(driverProcess.pid);
      peak.console = Math.max(peak.console, m.console);
      peak.page = Math.max(peak.page, m.page);
      await sleep(100);
    }
  })();
  const t0 = Date.now();
  await d.exec(`document.querySelector('[data-test=upload-run]').click()`);
  let outcome = null;
  while (!outcome && Date.now() - t0 < 600000) {
    const state = await d.exec(`return document.querySelector('[data-test="upload-file-big.bin"] [data-test=upload-file-state]')?.innerText || ''`);
    if (state === '上传成功' || state === '上传失败') outcome = state;
    else await sleep(200);
  }
  const consoleSecs = (Date.now() - t0) / 1000;
  if (outcome !== '上传成功') console.log(`drawer: ${await d.exec(`return document.querySelector('[data-test="upload-file-big.bin"]')?.innerText || ''`)}`);
  sampling = false;
  await sampler;
  const want = fs.statSync(big).size;
  const landed = insts.filter((i) => fs.statSync(path.join(i.root, 'sdcard/upload/big.bin'), { throwIfNoEntry: false })?.size === want).length;

  const c0 = Date.now();
  for (const i of insts) {
    const r = spawnSync('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '-F', `file=@${big}`, `http://${box.ip}:${i.apiPort}/upload`], { encoding: 'utf8' });
    if (r.stdout !== '200') console.log(`curl to ${i.name}: ${r.stdout} ${r.stderr}`);
  }
  const curlSecs = (Date.now() - c0) / 1000;
  const mb = (MIB * N * 1048576) / 1e6;
  console.log(`${MIB} MiB to ${N} instances through the drawer: ${outcome ?? 'no outcome'} in ${consoleSecs.toFixed(1)} s, ${(mb / consoleSecs).toFixed(1)} MB/s (${landed}/${N} landed whole)`);
  console.log(`curl -F to the same APIs: ${curlSecs.toFixed(1)} s, ${(mb / curlSecs).toFixed(1)} MB/s; console ÷ curl = ${(curlSecs / consoleSecs).toFixed(2)}`);
  console.log(`resident MiB, resting → peak: console ${rest.console.toFixed(0)} → ${peak.console.toFixed(0)}, page ${rest.page.toFixed(0)} → ${peak.page.toFixed(0)} (file ${MIB} MiB, its Base64 ${(MIB * 4 / 3).toFixed(0)} MiB)`);
} finally {
  await endRun({ d, driverProcess, sim, bareBus, home });
}
