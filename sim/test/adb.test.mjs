// Debian's adb against the simulated adb daemon: connect, shell, push, states and faults.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { hangUp } from '../lib/shell_service.mjs';
import { AdbDaemon } from '../lib/adbd.mjs';
import { world, connect, until, sleep, tcpConnect, freePort, Reader } from './helpers.mjs';

// The simulator takes the next box address no other simulator holds.
let IP;
let w;
let a;
let b;

before(async () => {
  w = await world({ adbPort: 5131 });
  IP = w.box.ip;
  a = await w.sim.createInstance(w.box.id, { slot: 1 });
  b = await w.sim.createInstance(w.box.id, { slot: 2 });
  await connect(w.adb, a.serial);
  await connect(w.adb, b.serial);
});

after(async () => {
  await w.close();
});

test('adb connect lists both instances as devices, on the port plan', async () => {
  assert.equal(a.serial, `${IP}:30000`);
  assert.equal(b.serial, `${IP}:30100`);
  const r = await w.adb(['devices']);
  assert.match(r.stdout, new RegExp(`^${IP}:30000\\s+device$`, 'm'));
  assert.match(r.stdout, new RegExp(`^${IP}:30100\\s+device$`, 'm'));
});

test('shell runs /bin/sh in the instance with exit codes and separate streams', async () => {
  const cases = [
    { name: 'exit code', args: ['echo $((6*7)); exit 3'], code: 3, stdout: '42\n', stderr: '' },
    { name: 'stderr apart', args: ['echo out; echo err >&2'], code: 0, stdout: 'out\n', stderr: 'err\n' },
    { name: 'several words joined', args: ['echo', 'a', 'b'], code: 0, stdout: 'a b\n', stderr: '' },
    { name: 'raw shell: (no protocol) merges and loses the code', args: ['-x', 'echo out; echo err >&2; exit 5'], code: 0, stdout: 'out\nerr\n', stderr: '' },
    { name: 'own pid namespace and tools', args: ['test "$(cat /proc/1/comm)" = bwrap && command -v pgrep >/dev/null && echo ok'], code: 0, stdout: 'ok\n', stderr: '' },
    { name: 'device PATH', args: ['for t in app_process getprop ime; do command -v $t; done'], code: 0, stdout: '/system/bin/app_process\n/system/bin/getprop\n/system/bin/ime\n', stderr: '' },
  ];
  for (const c of cases) {
    const r = await w.adb(['-s', a.serial, 'shell', ...c.args]);
    assert.equal(r.code, c.code, c.name);
    assert.equal(r.stdout.split('\n').sort().join('\n'), c.stdout.split('\n').sort().join('\n'), c.name);
    assert.equal(r.stderr, c.stderr, c.name);
  }
  const log = a.readLogs('shell').map((e) => e.cmd);
  assert.ok(log.includes('echo $((6*7)); exit 3'), 'shell commands are logged');
});

test('shell stdin reaches the command', async () => {
  const r = await w.adb(['-s', a.serial, 'shell', 'tr a-z A-Z'], { input: 'hello\n' });
  assert.equal(r.stdout, 'HELLO\n');
});

test('a shell hung up on before nsenter has forked it still ends, with its children', async () => {
  // adb answers the instance's OKAY with a CLSE when its client went away meanwhile (a console stopping a screen
  // server it has only just started), which can land while nsenter is still entering the namespaces. This stand-in
  // for nsenter forks its shell, leading a group of its own as the real one does, only once told to.
  const nsenter = spawn('perl', ['-MPOSIX', '-e', '<STDIN>; my $p = fork; if (!$p) { POSIX::setsid(); exec "/bin/sh", "-c", "sleep 6137; true" } waitpid($p, 0)'], { stdio: ['pipe', 'ignore', 'ignore'] });
  const gone = new Promise((r) => nsenter.once('exit', r));
  hangUp(nsenter);
  nsenter.stdin.end('fork\n');
  const running = () => {
    try {
      return execFileSync('pgrep', ['-f', '^sleep 6137$'], { encoding: 'utf8' }).trim();
    } catch {
      return '';
    }
  };
  try {
    await gone;  // the shell has ended (or nsenter was killed)
    await until(() => running() === '', { timeout: 10000 }).catch(() => {});
    assert.equal(running(), '', "the shell's child still runs after its shell was hung up on");
  } finally {
    for (const pid of running().split('\n').filter(Boolean)) process.kill(Number(pid), 'SIGKILL');
  }
});

test('push of 5 MiB lands byte-identical in one instance only; stat and the size probe see it', async () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'simtest-'));
  const file = path.join(tmp, 'blob.bin');
  const data = crypto.randomBytes(5 * 1024 * 1024);
  fs.writeFileSync(file, data);
  const r = await w.adb(['-s', a.serial, 'push', file, '/data/local/tmp/']);
  assert.equal(r.code, 0, r.stderr);
  const onA = fs.readFileSync(a.sandbox.hostPath('/data/local/tmp/blob.bin'));
  assert.ok(onA.equals(data));
  assert.equal(b.fileInfo('/data/local/tmp/blob.bin').exists, false);
  const size = await w.adb(['-s', a.serial, 'shell', 'wc -c < /data/local/tmp/blob.bin 2>/dev/null || echo NOJAR']);
  assert.equal(size.stdout.trim(), String(data.length));
  const missing = await w.adb(['-s', b.serial, 'shell', 'wc -c < /data/local/tmp/blob.bin 2>/dev/null || echo NOJAR']);
  assert.equal(missing.stdout.trim(), 'NOJAR');
  const push = a.readLogs('push').pop();
  assert.equal(push.path, '/data/local/tmp/blob.bin');
  assert.equal(push.sha256, crypto.createHash('sha256').update(data).digest('hex'));
  const pulled = path.join(tmp, 'back.bin');
  assert.equal((await w.adb(['-s', a.serial, 'pull', '/data/local/tmp/blob.bin', pulled])).code, 0);
  assert.ok(fs.readFileSync(pulled).equals(data));
  const outside = await w.adb(['-s', a.serial, 'push', file, '/system/bin/x']);
  assert.notEqual(outside.code, 0, 'read-only places refuse pushes');
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('forward to a TCP port inside the instance, and no further', async () => {
  await w.adb(['-s', a.serial, 'shell', 'nohup socat TCP-LISTEN:27199,reuseaddr,fork EXEC:cat >/dev/null 2>&1 &']);
  const port = Number((await w.adb(['-s', a.serial, 'forward', 'tcp:0', 'tcp:27199'])).stdout.trim());
  const echo = await until(async () => {
    const s = await tcpConnect(port);
    const r = new Reader(s);
    s.write('ping');
    const got = await r.read(4, 1000).catch(() => null);
    s.destroy();
    return got && got.toString();
  });
  assert.equal(echo, 'ping');
  // The instance's own loopback is not the host's: nothing of the host is reachable.
  const other = Number((await w.adb(['-s', a.serial, 'forward', 'tcp:0', `tcp:${w.sim.control?.address().port ?? 1}`])).stdout.trim());
  const r = new Reader(await tcpConnect(other));
  await assert.rejects(r.read(1, 1500));
  await w.adb(['forward', '--remove-all']);
});

test('states: unauthorized and offline are what adb reports; booting turns ready after its delay', async () => {
  const state = async () => (await w.adb(['-s', b.serial, 'get-state'])).stderr + (await w.adb(['-s', b.serial, 'get-state'])).stdout;
  for (const s of ['unauthorized', 'offline']) {
    await w.sim.instance(b.id).setState(s);
    await w.adb(['disconnect', b.serial]);
    await w.adb(['connect', b.serial]);
    await until(async () => (await state()).includes(s), { timeout: 8000 });
  }

  // Booting with the adb port closed: connect is refused while the instance boots...
  await b.setState('booting', { bootDelayMs: 600000, bootMode: 'closed' });
  await w.adb(['disconnect', b.serial]);
  const early = await w.adb(['connect', b.serial]);
  assert.doesNotMatch(early.stdout, /^connected/m);
  // ...and it comes up by itself once its delay has passed, not before: read on the simulator's own clock, which
  // stamps its log, so a slow test run cannot make the delay look shorter or longer than it was.
  await b.setState('booting', { bootDelayMs: 1500, bootMode: 'closed' });
  await until(async () => {
    const r = await w.adb(['connect', b.serial]);
    return /connected to/.test(r.stdout) && (await w.adb(['-s', b.serial, 'get-state'])).stdout.trim() === 'device';
  }, { timeout: 10000, every: 200 });
  const bootedAfter = (delay) => {
    const states = b.readLogs('state');
    const i = states.findLastIndex((e) => e.state === 'booting');
    const [boot, ready] = [states[i], states[i + 1]];
    assert.equal(boot.bootDelayMs, delay);
    assert.equal(ready?.state, 'device', 'the instance turned ready by itself');
    assert.ok(ready.t - boot.t >= delay, `ready ${ready.t - boot.t} ms after booting began, not before ${delay} ms`);
    return { boot, ready };
  };
  const closed = bootedAfter(1500);
  const earlyHandshakes = b.readLogs('adb').filter((e) => e.event === 'cnxn' && e.t >= closed.boot.t && e.t < closed.ready.t);
  assert.deepEqual(earlyHandshakes, [], 'no adb handshake reached the instance while its port was closed');

  // Booting with adb up: the boot property stays empty while it boots and turns to 1 after the delay.
  await b.setState('booting', { bootDelayMs: 600000, bootMode: 'prop' });
  await connect(w.adb, b.serial);
  assert.equal((await w.adb(['-s', b.serial, 'shell', 'getprop sys.boot_completed'])).stdout.trim(), '');
  await b.setState('booting', { bootDelayMs: 1000, bootMode: 'prop' });
  await connect(w.adb, b.serial);
  await until(async () => (await w.adb(['-s', b.serial, 'shell', 'getprop sys.boot_completed'])).stdout.trim() === '1', { timeout: 8000 });
  bootedAfter(1000);
  assert.equal(b.state, 'device');
});

// adb reconnects by itself as soon as its transport is dropped; a booting instance that closes its port then
// must not wait for that connection, which an offline daemon never answers.
test('closing the port ends a connection it accepted after its transports were dropped', { timeout: 20000 }, async () => {
  const inst = { box: { ip: '127.0.0.1' }, adbPort: await freePort(), knobs: {}, log() {}, adbState: () => 'offline', reverse: { dropTransport() {} } };
  const daemon = new AdbDaemon(inst);
  await daemon.listen();
  daemon.dropTransports();
  const late = await tcpConnect(inst.adbPort);
  const ended = new Promise((r) => late.once('close', r));
  await until(() => daemon.transports.size === 1);
  await daemon.close();
  await ended;
  assert.equal(daemon.listening(), false);
});

test('fault knobs: refuse, reset mid-stream, hang and slow', async () => {
  const s = b.serial;
  await w.adb(['disconnect', s]);
  b.setKnobs({ refuse: true });
  const refused = await w.adb(['connect', s]);
  await sleep(300);
  assert.notEqual((await w.adb(['-s', s, 'get-state'])).stdout.trim(), 'device', refused.stdout);
  b.setKnobs({ refuse: false });

  await connect(w.adb, s);
  b.setKnobs({ resetAfterBytes: 200000 });
  const big = await w.adb(['-s', s, 'shell', 'head -c 2000000 /dev/zero']);
  assert.ok(big.raw.length < 2000000, 'the transport was cut before the output was complete');
  b.setKnobs({ resetAfterBytes: 0 });

  await w.adb(['disconnect', s]);
  b.setKnobs({ hang: true });
  await w.adb(['connect', s], { timeout: 5000 });
  const hung = await w.adb(['-s', s, 'shell', 'echo hi'], { timeout: 2000 });
  assert.notEqual(hung.stdout, 'hi\n');
  b.setKnobs({ hang: false });

  await w.adb(['disconnect', s]);
  await connect(w.adb, s);
  b.setKnobs({ slowMs: 30 });
  const slow = await w.adb(['-s', s, 'shell', 'echo slow']);
  assert.equal(slow.stdout, 'slow\n');
  b.setKnobs({ slowMs: 0 });
});

test('a stop through the box API: Android goes first, the container after stopMs', async () => {
  const c = await w.sim.createInstance(w.box.id, { slot: 3 });
  await connect(w.adb, c.serial);
  const api = (method, p, body) =>
    fetch(`http://${IP}:${w.box.apiPort}${p}`, { method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) }).then((r) => r.json());
  const status = async () => (await api('GET', `/android?name=${c.name}`)).data.list[0].status;
  w.box.android.control({ op: 'knobs', stopMs: 1500 });
  assert.equal((await api('POST', '/android/stop', { name: c.name })).code, 200);
  // Shutting down: still listed running, adb still answers, no screen to capture.
  assert.equal(await status(), 'running');
  assert.equal(c.knobs.videoDisable, 0);
  assert.equal((await w.adb(['-s', c.serial, 'shell', 'echo up'])).stdout, 'up\n');
  await until(async () => (await status()) === 'exited', { timeout: 5000 });
  await until(() => tcpConnect(c.adbPort, IP).then((s) => (s.destroy(), false), () => true), { timeout: 5000 });
  assert.equal((await api('POST', '/android/start', { name: c.name })).code, 404);
  w.box.android.control({ op: 'knobs', stopMs: 0 });
});

test("each box serves adb from a process of its own, in a session of its own, and both answer", async () => {
  const other = await w.sim.createBox({});
  try {
    const c = await w.sim.createInstance(other.id, { slot: 1 });
    const listener = (ip, port) => {
      const out = execFileSync('ss', ['-Hltnp', `src ${ip}:${port}`], { encoding: 'utf8' });
      return Number(/pid=(\d+)/.exec(out)?.[1]);
    };
    const session = (pid) => Number(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[3]);
    const own = listener(IP, a.adbPort);
    const theirs = listener(other.ip, c.adbPort);
    assert.ok(own > 0 && theirs > 0, 'both adb ports have a listening process');
    assert.equal(listener(IP, b.adbPort), own, "one box's instances share its process");
    assert.notEqual(own, process.pid);
    assert.notEqual(theirs, own);
    assert.equal(new Set([session(process.pid), session(own), session(theirs)]).size, 3);
    for (const serial of [a.serial, c.serial]) {
      await connect(w.adb, serial);
      assert.equal((await w.adb(['-s', serial, 'shell', 'echo up'])).stdout, 'up\n');
    }
    await w.adb(['disconnect', c.serial]);
  } finally {
    await w.sim.removeBox(other.id);
  }
});
