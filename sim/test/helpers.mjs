// Helpers of the simulator's tests: an in-process simulator, Debian's adb on a private
// server port, and small stream readers.
import { execFile, spawn } from 'node:child_process';
import net from 'node:net';
import { Sim } from '../lib/sim.mjs';

// Each test file owns one adb server port and takes a box address no other simulator holds, so files run in
// parallel.
export async function world({ adbPort }) {
  const sim = await Sim.start({ controlPort: 0 });
  const env = { ...process.env, ANDROID_ADB_SERVER_PORT: String(adbPort) };
  const adb = (args, { timeout = 30000, input } = {}) =>
    new Promise((resolve) => {
      const p = execFile('adb', args, { env, timeout, encoding: 'buffer', maxBuffer: 64 << 20 }, (err, stdout, stderr) => {
        resolve({ code: err ? (typeof err.code === 'number' ? err.code : -1) : 0, stdout: stdout.toString(), stderr: stderr.toString(), raw: stdout });
      });
      if (input !== undefined) p.stdin.end(input);
    });
  const spawnAdb = (args) => spawn('adb', args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const box = await sim.createBox({});
  const close = async () => {
    await adb(['kill-server']);
    await sim.stop();
  };
  return { sim, box, adb, spawnAdb, env, close };
}

// Connects until adb reports the device; a transport left stale by an earlier fault is dropped
// first, as the console itself does.
export async function connect(adb, serial) {
  for (let i = 0; i < 20; i++) {
    const r = await adb(['connect', serial]);
    const st = await adb(['-s', serial, 'get-state']);
    if (st.stdout.trim() === 'device') return r;
    await adb(['disconnect', serial]);
    await new Promise((res) => setTimeout(res, 100));
  }
  throw new Error(`${serial} did not come online`);
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

export async function until(fn, { timeout = 10000, every = 100 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('condition not reached in time');
    await sleep(every);
  }
}

// Buffers a socket and hands out exact byte counts.
export class Reader {
  constructor(sock) {
    this.sock = sock;
    this.buf = Buffer.alloc(0);
    this.waiter = null;
    this.ended = false;
    sock.on('data', (d) => {
      this.buf = Buffer.concat([this.buf, d]);
      this.wake();
    });
    sock.on('close', () => {
      this.ended = true;
      this.wake();
    });
    sock.on('error', () => {});
  }

  wake() {
    const w = this.waiter;
    this.waiter = null;
    if (w) w();
  }

  async read(n, timeout = 15000) {
    const end = Date.now() + timeout;
    while (this.buf.length < n) {
      if (this.ended) throw new Error(`stream ended with ${this.buf.length}/${n} bytes`);
      const left = end - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${n} bytes`);
      await new Promise((r) => {
        this.waiter = r;
        setTimeout(r, left);
      });
    }
    const out = this.buf.subarray(0, n);
    this.buf = this.buf.subarray(n);
    return out;
  }

  // Reads one media packet: { session, config, key, width, height, payload }.
  async packet() {
    const h = await this.read(12);
    const hi = h.readUInt32BE(0);
    if (hi & 0x80000000) return { session: true, resized: !!(h[3] & 1), width: h.readUInt32BE(4), height: h.readUInt32BE(8) };
    const len = h.readUInt32BE(8);
    const payload = await this.read(len);
    return { session: false, config: !!(hi & 0x40000000), key: !!(hi & 0x20000000), payload };
  }
}

export function tcpConnect(port, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, host);
    s.once('connect', () => resolve(s));
    s.once('error', reject);
  });
}

export function ffprobe(file, format = 'h264') {
  return new Promise((resolve) => {
    execFile('ffprobe', ['-v', 'error', '-f', format, '-show_entries', 'stream=codec_name,width,height', '-of', 'json', file], (err, stdout) => {
      resolve(err ? null : JSON.parse(stdout).streams[0]);
    });
  });
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
export async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// A JSON caller of one box: bodies as JSON (or FormData as is), replies parsed with their HTTP status.
export function jsonCaller(base) {
  return async (method, path, body) => {
    const init = { method };
    if (body instanceof FormData) init.body = body;
    else if (body !== undefined) Object.assign(init, { body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
    const res = await fetch(base + path, init);
    const text = await res.text();
    try {
      return { status: res.status, ...JSON.parse(text) };
    } catch {
      return { status: res.status, text };
    }
  };
}
