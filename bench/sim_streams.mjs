#!/usr/bin/env node
// Load check of the simulator: N instances stream video at once through Debian's adb (forward
// tunnels) for a while; reports each instance's frame rate and longest gap, and the CPU used by
// the simulator's process and by its screen servers. Exits 1 when a stream stalled.
//
//   node bench/sim_streams.mjs [--instances 24] [--seconds 60] [--fps 30] [--max-size 0]
//                              [--ip 127.0.0.90] [--adb-port 5199]
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { parseArgs } from 'node:util';
import { fileURLToPath } from 'node:url';

const { values } = parseArgs({
  options: {
    instances: { type: 'string', default: '24' },
    seconds: { type: 'string', default: '60' },
    fps: { type: 'string', default: '30' },
    'max-size': { type: 'string', default: '0' },
    ip: { type: 'string', default: '127.0.0.90' },
    'adb-port': { type: 'string', default: '5199' },
  },
});
const N = Number(values.instances);
const SECONDS = Number(values.seconds);
const FPS = Number(values.fps);
const MAX_SIZE = Number(values['max-size']);
const IP = values.ip;
const STALL_MS = 1000;
const JAR = '/data/local/tmp/.bench-server.jar';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const env = { ...process.env, ANDROID_ADB_SERVER_PORT: values['adb-port'] };
const adb = (args) => new Promise((resolve) => execFile('adb', args, { env, timeout: 60000 }, (err, stdout, stderr) => resolve({ code: err ? 1 : 0, stdout, stderr })));

const sim = spawn('node', [path.join(root, 'sim/bin/sim.mjs'), '--stdin-lifeline', '--max-lifetime', String(SECONDS + 600)], { stdio: ['pipe', 'pipe', 'inherit'] });
const control = JSON.parse(await new Promise((r) => readline.createInterface({ input: sim.stdout }).once('line', r))).control;
const api = async (method, p, body) => (await fetch(control + p, { method, body: body && JSON.stringify(body) })).json();

function cpuTicks(pid) {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const parts = f.slice(f.lastIndexOf(')') + 2).split(' ');
    return Number(parts[11]) + Number(parts[12]);
  } catch {
    return 0;
  }
}

// The screen servers' share: the simulator's screen host, which runs them all, and each server's app_process.
function serverPids() {
  return fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).filter((d) => {
    try {
      const argv = fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0');
      return argv[1]?.endsWith('/screen_host.mjs') || (argv[1] === '/system/bin/app_process' && argv.includes('com.genymobile.scrcpy.Server'));
    } catch {
      return false;
    }
  });
}

const cleanup = async () => {
  await adb(['kill-server']);
  sim.stdin.end();
};

try {
  const slots = Math.max(12, N);
  await api('POST', '/boxes', { ip: IP, slots });
  const jar = path.join(os.tmpdir(), `bench-jar-${process.pid}`);
  fs.writeFileSync(jar, 'jar');
  const insts = [];
  for (let s = 1; s <= N; s++) insts.push(await api('POST', `/boxes/${IP}/instances`, { slot: s }));
  await adb(['start-server']);
  for (const i of insts) {
    for (let k = 0; k < 50; k++) {
      await adb(['connect', i.serial]);
      if ((await adb(['-s', i.serial, 'get-state'])).stdout.trim() === 'device') break;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  await Promise.all(insts.map((i) => adb(['-s', i.serial, 'push', jar, JAR])));
  fs.rmSync(jar, { force: true });

  const servers = [];
  const streams = await Promise.all(insts.map(async (inst, k) => {
    const scid = (0x100 + k).toString(16).padStart(8, '0');
    const opts = [`scid=${scid}`, 'log_level=error', 'tunnel_forward=true', 'video=true', 'audio=false', 'video_codec=h264',
      `max_fps=${FPS}`, 'video_bit_rate=8000000', 'cleanup=false', ...(MAX_SIZE ? [`max_size=${MAX_SIZE}`] : [])];
    servers.push(spawn('adb', ['-s', inst.serial, 'shell', `CLASSPATH=${JAR} app_process / com.genymobile.scrcpy.Server 4.1 ${opts.join(' ')}`], { env, stdio: 'ignore' }));
    const port = Number((await adb(['-s', inst.serial, 'forward', 'tcp:0', `localabstract:scrcpy_${scid}`])).stdout.trim());
    return { inst, port, frames: 0, bytes: 0, maxGap: 0, last: 0, counting: false };
  }));

  // Connect video (after the dummy byte) and control, then count frames.
  await Promise.all(streams.map((st) => new Promise((resolve, reject) => {
    let tries = 0;
    const attempt = () => {
      const s = net.connect(st.port, '127.0.0.1');
      let buf = Buffer.alloc(0);
      let stage = 'dummy';
      s.on('data', (d) => {
        buf = Buffer.concat([buf, d]);
        for (;;) {
          if (stage === 'dummy') {
            if (buf.length < 1) return;
            buf = buf.subarray(1);
            stage = 'head';
            st.control = net.connect(st.port, '127.0.0.1');
            st.control.on('error', () => {});
            resolve();
          }
          if (stage === 'head') {
            if (buf.length < 68) return;
            buf = buf.subarray(68);
            stage = 'packets';
          }
          if (buf.length < 12) return;
          const hi = buf.readUInt32BE(0);
          const len = hi & 0x80000000 ? 0 : buf.readUInt32BE(8);
          if (buf.length < 12 + len) return;
          buf = buf.subarray(12 + len);
          if (hi & 0xc0000000) continue; // session and config packets are not frames
          const now = Date.now();
          if (st.counting) {
            st.frames++;
            st.bytes += len;
            if (st.last) st.maxGap = Math.max(st.maxGap, now - st.last);
          }
          st.last = now;
        }
      });
      s.on('error', () => {});
      s.on('close', () => {
        if (stage === 'dummy' && ++tries < 150) setTimeout(attempt, 100);
        else if (stage === 'dummy') reject(new Error(`no stream from ${st.inst.serial}`));
        else st.closed = true;
      });
      st.video = s;
    };
    attempt();
  })));

  await new Promise((r) => setTimeout(r, 3000)); // past the first encode of the test media
  const pids = serverPids();
  const hz = 100;
  const simBefore = cpuTicks(sim.pid);
  const srvBefore = pids.reduce((a, p) => a + cpuTicks(p), 0);
  for (const st of streams) {
    st.counting = true;
    st.last = 0;
  }
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const elapsed = (Date.now() - t0) / 1000;
  for (const st of streams) st.counting = false;
  const simCpu = ((cpuTicks(sim.pid) - simBefore) / hz / elapsed) * 100;
  const srvCpu = ((pids.reduce((a, p) => a + cpuTicks(p), 0) - srvBefore) / hz / elapsed) * 100;

  let stalled = 0;
  console.log(`instance               fps    Mbit/s  max gap ms`);
  for (const st of streams) {
    const fps = st.frames / elapsed;
    const stall = st.closed || st.maxGap > STALL_MS || fps < FPS * 0.9;
    if (stall) stalled++;
    console.log(`${st.inst.serial.padEnd(20)} ${fps.toFixed(1).padStart(6)} ${((st.bytes * 8) / elapsed / 1e6).toFixed(2).padStart(8)} ${String(st.maxGap).padStart(10)}${stall ? '  STALL' : ''}`);
  }
  const all = streams.map((s) => s.frames / elapsed);
  console.log(`\n${N} instances, ${elapsed.toFixed(1)} s, requested ${FPS} fps: min ${Math.min(...all).toFixed(1)} / mean ${(all.reduce((a, b) => a + b, 0) / N).toFixed(1)} fps`);
  console.log(`simulator process CPU: ${simCpu.toFixed(1)} %   screen servers CPU (sum of ${pids.length}): ${srvCpu.toFixed(1)} %   machine: ${os.cpus().length} CPUs`);
  console.log(stalled ? `${stalled} stream(s) stalled` : 'no stall');
  for (const st of streams) {
    st.video.destroy();
    st.control?.destroy();
  }
  for (const s of servers) s.kill();
  await cleanup();
  process.exit(stalled ? 1 : 0);
} catch (e) {
  console.error(e);
  const m = /from (\S+):(\d+)/.exec(e.message);
  if (m) {
    const slot = (Number(m[2]) - 29900) / 100;
    console.error(JSON.stringify((await api('GET', `/instances/${IP}-${slot}/logs`)).slice(-12), null, 1));
  }
  await cleanup();
  process.exit(2);
}
