// The fake screen server reached through adb's forward and reverse tunnels, its control
// messages, and the shared resident build on two instances at once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { world, connect, until, Reader, tcpConnect, ffprobe } from './helpers.mjs';

// The simulator takes the next box address no other simulator holds.
let IP;
const JAR = '/data/local/tmp/.sim-server.jar';
let w;
let a;
let b;
let tmp;

before(async () => {
  w = await world({ adbPort: 5132 });
  IP = w.box.ip;
  a = await w.sim.createInstance(w.box.id, { slot: 1 });
  b = await w.sim.createInstance(w.box.id, { slot: 2 });
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'simstream-'));
  await w.sim.prewarm(['360x640@30', '576x1024@30', '720x1280@30', '360x640@30:h265']);
  fs.writeFileSync(path.join(tmp, 'server.jar'), 'stock jar');
  for (const i of [a, b]) {
    await connect(w.adb, i.serial);
    assert.equal((await w.adb(['-s', i.serial, 'push', path.join(tmp, 'server.jar'), JAR])).code, 0);
  }
});

after(async () => {
  await w.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

function serverCommand(scid, { forward, audio = false, maxSize = 0, fps = 30, extra = [] }) {
  const opts = [
    `scid=${scid}`, 'log_level=error', `tunnel_forward=${forward}`, 'video=true', `audio=${audio}`,
    'video_codec=h264', `max_fps=${fps}`, 'video_bit_rate=8000000', 'cleanup=false',
    ...(audio ? ['audio_codec=opus', 'audio_bit_rate=128000'] : []),
    ...(maxSize ? [`max_size=${maxSize}`] : []),
    ...extra,
  ];
  return `CLASSPATH=${JAR} app_process / com.genymobile.scrcpy.Server 4.1 ${opts.join(' ')}`;
}

// Reads the stream head and n video packets, writes their payloads to a file and probes it.
async function readVideo(reader, n, file, format = 'h264') {
  const name = (await reader.read(64)).toString('utf8').replace(/\0+$/, '');
  const codec = (await reader.read(4)).toString('latin1');
  const packets = [];
  while (packets.filter((p) => !p.session).length < n) packets.push(await reader.packet());
  fs.writeFileSync(file, Buffer.concat(packets.filter((p) => !p.session).map((p) => p.payload)));
  return { name, codec, packets, probe: await ffprobe(file, format) };
}

test('forward tunnel: dummy byte, device name, codec, session size and decodable H.264 at the requested size', async () => {
  const scid = '0000a001';
  const server = w.spawnAdb(['-s', a.serial, 'shell', serverCommand(scid, { forward: true, maxSize: 640 })]);
  try {
    const fwd = await w.adb(['-s', a.serial, 'forward', 'tcp:0', `localabstract:scrcpy_${scid}`]);
    const port = Number(fwd.stdout.trim());
    assert.ok(port > 0, fwd.stderr);
    // Until the server listens, adb accepts and closes at once; the console retries.
    const video = await until(async () => {
      const s = await tcpConnect(port);
      const r = new Reader(s);
      try {
        const dummy = await r.read(1, 2000);
        assert.equal(dummy[0], 0);
        return r;
      } catch {
        s.destroy();
        return null;
      }
    }, { timeout: 15000, every: 100 });
    const control = await tcpConnect(port);
    const v = await readVideo(video, 20, path.join(tmp, 'fwd.h264'));
    assert.equal(v.name, 'SimPhone');
    assert.equal(v.codec, 'h264');
    assert.deepEqual(v.packets[0], { session: true, resized: false, width: 360, height: 640 });
    assert.equal(v.packets[1].config, true);
    assert.equal(v.packets[2].key, true);
    assert.deepEqual(v.probe, { codec_name: 'h264', width: 360, height: 640 });

    // A touch and a text, split across writes, are decoded with their fields.
    const touch = Buffer.from([
      0x02, // inject touch
      0x00, // action down
      0, 0, 0, 0, 0, 0, 0, 7, // pointer id
      0, 0, 0, 100, // x
      0, 0, 0, 200, // y
      0x01, 0x68, // screen width 360
      0x02, 0x80, // screen height 640
      0xff, 0xff, // pressure 1.0
      0, 0, 0, 1, // action button
      0, 0, 0, 1, // buttons
    ]);
    const text = Buffer.concat([Buffer.from([1, 0, 0, 0, 2]), Buffer.from('hi')]);
    control.write(touch.subarray(0, 10));
    control.write(Buffer.concat([touch.subarray(10), text]));
    const logged = await until(() => {
      const c = a.readLogs('control');
      return c.length >= 2 ? c : null;
    });
    assert.deepEqual(
      { ...logged[0], t: 0, pid: 0, conn: 0 },
      { t: 0, pid: 0, conn: 0, kind: 'control', type: 2, name: 'inject_touch', action: 0, pointerId: '7', x: 100, y: 200, screenWidth: 360, screenHeight: 640, pressureRaw: 65535, pressure: 1, actionButton: 1, buttons: 1, raw: touch.toString('hex') },
    );
    assert.equal(logged[1].name, 'inject_text');
    assert.equal(logged[1].raw, text.toString('hex'));
    assert.equal(logged[1].text, 'hi');

    // Reset video brings a config packet and a key frame; get-clipboard is answered.
    control.write(Buffer.from([17]));
    let p;
    do p = await video.packet(); while (!p.config);
    assert.equal((await video.packet()).key, true);
    const dm = new Reader(control);
    await w.sim.instance(a.id).serverCommand({ op: 'clipboard', text: 'from device' });
    const head = await dm.read(5);
    assert.equal(head[0], 0);
    assert.equal((await dm.read(head.readUInt32BE(1))).toString(), 'from device');
    video.sock.destroy();
    control.destroy();
    await w.adb(['-s', a.serial, 'forward', '--remove', `tcp:${port}`]);
    assert.doesNotMatch((await w.adb(['forward', '--list'])).stdout, new RegExp(`tcp:${port}`));
  } finally {
    server.kill();
  }
});

test('reverse tunnel: the server connects back for video, audio and control in that order', async () => {
  const scid = '0000a002';
  const listener = net.createServer();
  await new Promise((r) => listener.listen(0, '127.0.0.1', r));
  const port = listener.address().port;
  const accepted = [];
  const three = new Promise((resolve) => listener.on('connection', (s) => {
    accepted.push(s);
    if (accepted.length === 3) resolve();
  }));
  const rev = await w.adb(['-s', b.serial, 'reverse', `localabstract:scrcpy_${scid}`, `tcp:${port}`]);
  assert.equal(rev.code, 0, rev.stderr);
  assert.match((await w.adb(['-s', b.serial, 'reverse', '--list'])).stdout, new RegExp(`localabstract:scrcpy_${scid} tcp:${port}`));
  const server = w.spawnAdb(['-s', b.serial, 'shell', serverCommand(scid, { forward: false, audio: true, maxSize: 1024 })]);
  try {
    await three;
    const [video, audio] = accepted.map((s) => new Reader(s));
    const v = await readVideo(video, 10, path.join(tmp, 'rev.h264'));
    assert.deepEqual(v.probe, { codec_name: 'h264', width: 576, height: 1024 });
    assert.equal((await audio.read(4)).toString('latin1'), 'opus');
    const cfg = await audio.packet();
    assert.equal(cfg.config, true);
    assert.equal(cfg.payload.subarray(0, 8).toString('latin1'), 'OpusHead');
    assert.equal((await audio.packet()).config, false);
    const rm = await w.adb(['-s', b.serial, 'reverse', '--remove', `localabstract:scrcpy_${scid}`]);
    assert.equal(rm.code, 0, rm.stderr);
    assert.equal((await w.adb(['-s', b.serial, 'reverse', '--list'])).stdout.trim(), '');
  } finally {
    server.kill();
    for (const s of accepted) s.destroy();
    listener.close();
  }
});

// A reverse-mode server's sockets reach whatever takes the abstract name: an adb reverse tunnel (the screen host
// joins them to it directly, recorded under the daemon's run directory while the tunnel lasts), a program of the
// instance listening on it, or nothing (the server fails as a missing listener makes it fail).
test('reverse connections: to the adb tunnel on the name, to a device-side listener, or refused', async () => {
  const inst = w.sim.instance(b.id);
  const ctl = { forward: false, maxSize: 640, extra: ['audio=false'] };
  const cases = [
    { name: 'tunnel', scid: '0000a006' },
    { name: 'device listener', scid: '0000a007' },
    { name: 'nothing listens', scid: '0000a008' },
  ];
  for (const c of cases) {
    const abstract = `scrcpy_${c.scid}`;
    const record = path.join(inst.runDir, 'reverse', abstract);
    if (c.name === 'nothing listens') {
      const r = await w.adb(['-s', b.serial, 'shell', serverCommand(c.scid, { ...ctl, extra: ['control=false'] })]);
      assert.equal(r.code, 1, c.name);
      assert.match(r.stderr + r.stdout, new RegExp(`ERROR: could not connect to @${abstract}: Connection refused`), c.name);
      assert.equal(fs.existsSync(record), false, c.name);
      continue;
    }
    if (c.name === 'device listener') {
      const file = '/data/local/tmp/a007.bin';
      const r = await w.adb(['-s', b.serial, 'shell',
        `(socat -u ABSTRACT-LISTEN:${abstract} CREATE:${file} &) ; sleep 0.5; ` +
        `${serverCommand(c.scid, { ...ctl, extra: ['control=false'] })} & sleep 1.5; kill $!; wait; sleep 0.2`]);
      assert.equal(r.code, 0, r.stderr);
      const got = fs.readFileSync(inst.sandbox.hostPath(file));
      assert.equal(got.subarray(0, 8).toString('latin1'), 'SimPhone', c.name);
      assert.equal(got.subarray(64, 68).toString('latin1'), 'h264', c.name);
      assert.equal(fs.existsSync(record), false, c.name);
      continue;
    }
    const listener = net.createServer();
    await new Promise((r) => listener.listen(0, '127.0.0.1', r));
    const accepted = [];
    const two = new Promise((resolve) => listener.on('connection', (s) => {
      accepted.push(s);
      if (accepted.length === 2) resolve();
    }));
    assert.equal((await w.adb(['-s', b.serial, 'reverse', `localabstract:${abstract}`, `tcp:${listener.address().port}`])).code, 0);
    assert.ok(fs.existsSync(record), c.name);
    const server = w.spawnAdb(['-s', b.serial, 'shell', serverCommand(c.scid, ctl)]);
    try {
      await two;
      const video = new Reader(accepted[0]);
      assert.equal((await video.read(64)).toString('utf8').replace(/\0+$/, ''), 'SimPhone', c.name);
      // Back-key down through the control socket, decoded by the server.
      const controls = () => inst.readLogs('control');
      const before = controls().length;
      accepted[1].write(Buffer.from([0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0]));
      await until(() => controls().length > before, { timeout: 5000 });
      assert.equal(controls().at(-1).keycode, 4, c.name);
      assert.equal((await w.adb(['-s', b.serial, 'reverse', '--remove', `localabstract:${abstract}`])).code, 0);
      assert.equal(fs.existsSync(record), false, c.name);
    } finally {
      server.kill();
      for (const s of accepted) s.destroy();
      listener.close();
    }
  }
});

test('knob videoCodec h265: the server announces h265 and streams decodable H.265 whatever the client asked', async () => {
  const scid = '0000a005';
  const listener = net.createServer();
  await new Promise((r) => listener.listen(0, '127.0.0.1', r));
  const port = listener.address().port;
  const accepted = new Promise((resolve) => listener.once('connection', resolve));
  b.setKnobs({ videoCodec: 'h265' });
  assert.equal((await w.adb(['-s', b.serial, 'reverse', `localabstract:scrcpy_${scid}`, `tcp:${port}`])).code, 0);
  const server = w.spawnAdb(['-s', b.serial, 'shell', serverCommand(scid, { forward: false, maxSize: 640, extra: ['control=false'] })]);
  let sock;
  try {
    sock = await accepted;
    const v = await readVideo(new Reader(sock), 10, path.join(tmp, 'rev.h265'), 'hevc');
    assert.equal(v.codec, 'h265');
    assert.equal(v.packets[1].config, true);
    assert.deepEqual([...v.packets[1].payload.subarray(0, 5)], [0, 0, 0, 1, 0x40]); // the VPS first
    assert.equal(v.packets[2].key, true);
    assert.deepEqual(v.probe, { codec_name: 'hevc', width: 360, height: 640 });
  } finally {
    b.setKnobs({ videoCodec: null });
    server.kill();
    sock?.destroy();
    listener.close();
    await w.adb(['-s', b.serial, 'reverse', '--remove', `localabstract:scrcpy_${scid}`]);
  }
});

// The shared-capable build on both instances at once, several clients on one server.
test('shared server: both instances bind the same socket names; one process serves several clients', async () => {
  const script = (i) => {
    const pid = `${JAR}.shared.pid`;
    const cmd = serverCommand('00004010', { forward: true, audio: true, maxSize: 640, extra: ['shared=true', 'keep_resident=true', 'shared_idle_timeout=30000'] });
    return `if [ -f ${pid} ] && kill -0 $(cat ${pid}) 2>/dev/null; then echo reused; else ${cmd.replace('CLASSPATH=', 'CLASSPATH=').replace(' app_process', ' nohup app_process')} </dev/null >${JAR}.shared.log 2>&1 & echo $! > ${pid}; echo started; fi`;
  };
  for (const i of [a, b]) {
    w.sim.instance(i.id).setKnobs({ serverBuild: 'shared' });
    assert.equal((await w.adb(['-s', i.serial, 'shell', script(i)])).stdout.trim(), 'started');
  }
  for (const i of [a, b]) {
    await until(async () => (await w.adb(['-s', i.serial, 'shell', 'grep -c "@scrcpy_00004010" /proc/net/unix'])).stdout.trim() === '3');
    assert.equal((await w.adb(['-s', i.serial, 'shell', script(i)])).stdout.trim(), 'reused');
    const pid = (await w.adb(['-s', i.serial, 'shell', 'pgrep -f "scrcpy[.]Server 4[.]1"'])).stdout.trim();
    assert.match(pid, /^\d+$/);
    const env = await w.adb(['-s', i.serial, 'shell', `tr '\\0' '\\n' < /proc/${pid}/environ | grep '^CLASSPATH='; tr '\\0' ' ' < /proc/${pid}/cmdline`]);
    assert.match(env.stdout, new RegExp(`^CLASSPATH=${JAR}\n.*com\\.genymobile\\.scrcpy\\.Server 4\\.1 .*shared=true`));
  }
  const ports = {};
  for (const suffix of ['', '_ctrl', '_audio']) {
    const r = await w.adb(['-s', a.serial, 'forward', 'tcp:0', `localabstract:scrcpy_00004010${suffix}`]);
    ports[suffix] = Number(r.stdout.trim());
  }
  const clients = [];
  for (let k = 0; k < 2; k++) {
    const v = new Reader(await tcpConnect(ports['']));
    const head = await v.read(97);
    assert.equal(head[0], 0);
    assert.equal(head.toString('latin1', 65, 69), 'h264');
    assert.equal(head.toString('latin1', 69, 73), 'Y41S');
    assert.equal(head.readUInt16BE(73), 1);
    assert.equal(head.readUInt16BE(75) & 1, 1);
    assert.deepEqual([77, 81, 89, 93].map((o) => head.readUInt32BE(o)), [640, 30, 360, 640]);
    const ctrl = await tcpConnect(ports._ctrl);
    clients.push({ v, ctrl });
  }
  for (const c of clients) {
    const first = await c.v.packet();
    assert.equal(first.config, true);
    assert.equal((await c.v.packet()).key, true);
  }
  // Stream options then reset: the server switches size for every client.
  clients[0].ctrl.write(Buffer.from([26, 0x04, 0x00, 0x00, 0x1e, 0x00, 0x7a, 0x12, 0x00, 17]));
  for (const c of clients) {
    let p;
    do p = await c.v.packet(); while (!p.session);
    assert.deepEqual({ w: p.width, h: p.height, resized: p.resized }, { w: 576, h: 1024, resized: true });
  }
  const pids = new Set(a.readLogs('shared-client').map((e) => e.pid));
  assert.equal(pids.size, 1, 'one server process serves every client');
  const opts = a.readLogs('control').find((e) => e.type === 26);
  assert.deepEqual({ maxSize: opts.maxSize, maxFps: opts.maxFps, videoBitRate: opts.videoBitRate }, { maxSize: 1024, maxFps: 30, videoBitRate: 8000000 });
  for (const c of clients) {
    c.v.sock.destroy();
    c.ctrl.destroy();
  }
  // Stopping the server frees the socket names.
  await w.adb(['-s', b.serial, 'shell', `kill $(cat ${JAR}.shared.pid)`]);
  await until(async () => (await w.adb(['-s', b.serial, 'shell', 'grep -c "@scrcpy_00004010$" /proc/net/unix'])).stdout.trim() === '0');
  for (const i of [a, b]) w.sim.instance(i.id).setKnobs({ serverBuild: 'stock' });
});

// Opens a forward stream on instance a and returns the video reader after the dummy byte.
async function openForward(scid, port) {
  return until(async () => {
    const s = await tcpConnect(port);
    const r = new Reader(s);
    try {
      await r.read(1, 2000);
      await tcpConnect(port); // control
      return r;
    } catch {
      s.destroy();
      return null;
    }
  }, { timeout: 15000, every: 100 });
}

test('server fault knobs: no header, stall, oversize packet, exit', async () => {
  const cases = [
    { knobs: { noHeader: true }, check: async (v) => assert.rejects(v.read(1, 1500), /timed out/) },
    {
      knobs: { stallAfter: 4 },
      check: async (v) => {
        await v.read(68);
        const got = [];
        await assert.rejects(async () => { for (;;) got.push(await v.packet()); });
        assert.deepEqual(got.filter((p) => !p.session).length, 4);
      },
    },
    {
      knobs: { oversizeAfter: 3 },
      check: async (v) => {
        await v.read(68);
        for (let k = 0; k < 4; k++) await v.packet(); // session, config, two frames
        const h = await v.read(12);
        assert.equal(h.readUInt32BE(8), 16 * 1024 * 1024 + 1);
      },
    },
    {
      knobs: { exitAfter: 3 },
      check: async (v) => {
        await v.read(68);
        await until(() => v.ended, { timeout: 5000 });
      },
    },
  ];
  for (const [k, c] of cases.entries()) {
    const scid = `0000b00${k}`;
    a.setKnobs(c.knobs);
    const server = w.spawnAdb(['-s', a.serial, 'shell', serverCommand(scid, { forward: true, maxSize: 640 })]);
    try {
      const port = Number((await w.adb(['-s', a.serial, 'forward', 'tcp:0', `localabstract:scrcpy_${scid}`])).stdout.trim());
      const v = await openForward(scid, port);
      // A stalled stream is only noticed by a read that gives up.
      v.read = ((read) => (n, t = 1500) => read.call(v, n, t))(v.read);
      await c.check(v);
      v.sock.destroy();
    } finally {
      server.kill();
      a.setKnobs({ noHeader: false, stallAfter: 0, oversizeAfter: 0, exitAfter: 0 });
    }
  }
});

// The server's process on the instance is the fake app_process, while the simulator's screen host runs the
// server: a process killed outright (no handler runs) must end its server there too, and the next start works.
test('a server whose process is killed ends with it: its client sees the end, its command socket goes', async () => {
  for (const [k, scid] of ['0000c001', '0000c002'].entries()) {
    const server = w.spawnAdb(['-s', a.serial, 'shell', serverCommand(scid, { forward: true, maxSize: 640 })]);
    try {
      const port = Number((await w.adb(['-s', a.serial, 'forward', 'tcp:0', `localabstract:scrcpy_${scid}`])).stdout.trim());
      const v = await openForward(scid, port);
      await v.read(68);
      await v.packet();
      // The shell that started it carries the same command line (and a shared server may stay resident).
      const pid = (await w.adb(['-s', a.serial, 'shell', `pgrep -f "^/usr/bin/perl .*scrcpy[.]Server 4[.]1 scid=${scid}"`])).stdout.trim();
      assert.match(pid, /^\d+$/, 'one server process');
      const commandSocket = a.statePath(`servers/${pid}.sock`);
      assert.ok(fs.existsSync(commandSocket));
      if (k === 1) break; // the second start streamed after the first was killed
      await w.adb(['-s', a.serial, 'shell', `kill -9 ${pid}`]);
      await until(() => v.ended, { timeout: 5000 });
      await until(() => !fs.existsSync(commandSocket), { timeout: 5000 });
      v.sock.destroy();
    } finally {
      server.kill();
    }
  }
});

test('a stock server refuses the shared options', async () => {
  for (const i of [a, b]) w.sim.instance(i.id).setKnobs({ serverBuild: 'stock' });
  const r = await w.adb(['-s', a.serial, 'shell', serverCommand('0000a003', { forward: true, extra: ['shared=true'] })]);
  assert.equal(r.code, 1);
  assert.match(r.stderr + r.stdout, /Unknown server option: shared/);
});

test('strict server: unknown options refused, a start delay, disable codes in place of codec ids', async () => {
  const unknown = await w.adb(['-s', a.serial, 'shell', serverCommand('0000a004', { forward: true, extra: ['bogus_option=1'] })]);
  assert.equal(unknown.code, 1);
  assert.match(unknown.stderr + unknown.stdout, /Unknown server option: bogus_option/);

  const cases = [
    { knobs: { serverStartDelayMs: 800 }, video: 'h264', audio: 'opus', slow: true },
    { knobs: { videoDisable: 0 }, video: '00000000' },
    { knobs: { videoDisable: 1 }, video: '00000001' },
    { knobs: { audioDisable: 0 }, video: 'h264', audio: '00000000' },
  ];
  for (const [k, c] of cases.entries()) {
    const scid = `0000c00${k}`;
    a.setKnobs({ serverStartDelayMs: 300, videoDisable: null, audioDisable: null, ...c.knobs });
    const started = Date.now();
    const server = w.spawnAdb(['-s', a.serial, 'shell', serverCommand(scid, { forward: true, audio: true })]);
    try {
      const port = Number((await w.adb(['-s', a.serial, 'forward', 'tcp:0', `localabstract:scrcpy_${scid}`])).stdout.trim());
      // Video (after its dummy byte), then audio, then control, in the order the server accepts them.
      const v = await until(async () => {
        const s = await tcpConnect(port);
        const r = new Reader(s);
        try {
          await r.read(1, 2000);
          return r;
        } catch {
          s.destroy();
          return null;
        }
      }, { timeout: 15000, every: 100 });
      if (c.slow) assert.ok(Date.now() - started >= 800, 'the sockets appear only after the start delay');
      const audio = new Reader(await tcpConnect(port));
      await tcpConnect(port); // control
      await v.read(64);
      const id = await v.read(4);
      assert.equal(/^[a-z0-9]{4}$/.test(id.toString('latin1')) && id[0] !== 0 ? id.toString('latin1') : id.toString('hex'), c.video);
      if (c.audio) {
        const aid = await audio.read(4);
        assert.equal(aid[0] !== 0 ? aid.toString('latin1') : aid.toString('hex'), c.audio);
      }
      v.sock.destroy();
    } finally {
      server.kill();
      a.setKnobs({ serverStartDelayMs: 300, videoDisable: null, audioDisable: null });
    }
  }
});
