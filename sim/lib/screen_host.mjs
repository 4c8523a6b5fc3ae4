// A screen host: a kept Node process of the simulator that runs the fake screen servers of its instances. An
// instance's fake app_process binds or connects the server's abstract sockets inside the sandbox, stays
// the server's process there (pid, command line, environment) and carries each socket's bytes over the
// unix socket /sim-state/screen.sock, which this process listens on for that instance:
//
//   first line of a connection, JSON:
//     {"op":"server","pid","classpath","jarShared","connected":[role…],"listening":[role…],"argv":[…],"reverse"?}
//         the server's control connection; this process answers "unlisten ROLE\n" (close that listener)
//         and "exit CODE[ TEXT]\n" (TEXT: standard error, "\n" and "\\" escaped), then ends it. When the
//         app_process dies, the connection closes and the server ends with it.
//         With "reverse":NAME (the abstract name its `connected` roles go to, not yet connected), the first
//         line answered is "joined\n" when NAME is an adb reverse tunnel of the instance (reverse_names.mjs):
//         this process connects those roles to the tunnel itself, in order, and no byte passes through the
//         app_process or the tunnel's relay; otherwise "connect\n", and the app_process connects them and
//         carries them as below.
//     {"op":"stream","pid","role","seq"}
//         one of the server's sockets (a connected one, or one its listener accepted), then its bytes both
//         ways; seq orders them as the app_process opened them.
//
// Started by the simulator with an IPC channel: {op:"add", state, sock, runDir} listens for an instance (answered
// {op:"added", sock, error?}), {op:"remove", sock} stops; the host exits when the channel closes.
import fs from 'node:fs';
import net from 'node:net';
import { runScreenServer } from '../sandbox/screen_server.mjs';
import { reverseSocketOf } from './reverse_names.mjs';
import * as media from '../sandbox/media.mjs';

const cacheDir = process.argv[2];
// A stream whose server never says hello is dropped after this long.
const ORPHAN_MS = 10000;

// Every server of this process reads the same few clips: each is loaded once.
const clips = new Map();
function once(key, load) {
  if (!clips.has(key)) {
    const p = load();
    clips.set(key, p);
    p.catch(() => clips.delete(key));
  }
  return clips.get(key);
}
const sharedMedia = {
  ...media,
  video: (dir, w, h, fps, codec = 'h264') => once(`v:${dir}:${w}x${h}@${fps}:${codec}`, () => media.video(dir, w, h, fps, codec)),
  audio: (dir) => once(`a:${dir}`, () => media.audio(dir)),
};

// Reads one JSON line and leaves the rest in the socket, which is then as a fresh connection: not flowing
// until its server reads it, so no byte is lost before the server's handlers exist.
function readHead(sock) {
  return new Promise((resolve, reject) => {
    let buf = Buffer.alloc(0);
    const onReadable = () => {
      for (let d = sock.read(); d !== null; d = sock.read()) {
        buf = Buffer.concat([buf, d]);
        const nl = buf.indexOf(10);
        if (nl < 0) {
          if (buf.length > 65536) return done(new Error('head too long'));
          continue;
        }
        const rest = buf.subarray(nl + 1);
        done(null, buf.subarray(0, nl));
        if (rest.length) sock.unshift(rest);
        return;
      }
    };
    const onEnd = () => done(new Error('closed before its head'));
    let finished = false;
    function done(err, line) {
      if (finished) return;
      finished = true;
      sock.off('readable', onReadable);
      sock.off('end', onEnd);
      sock.off('error', onEnd);
      if (err) return reject(err);
      try {
        resolve(JSON.parse(line.toString('utf8')));
      } catch (e) {
        reject(e);
      }
    }
    sock.on('readable', onReadable);
    sock.on('end', onEnd);
    sock.on('error', onEnd);
  });
}

// One server: its app_process's control connection and every socket it carries.
class HostedServer {
  constructor(inst, head, ctl) {
    this.inst = inst;
    this.head = head;
    this.ctl = ctl;
    this.streams = new Set();
    this.bySeq = new Map();
    this.nextSeq = 0;
    this.connected = {};
    this.waitingFor = new Set(head.connected || []);
    this.handlers = new Map(); // role -> onConnection
    this.queued = new Map(); // role -> [socket] accepted before the server listened
    this.closedRoles = new Set();
    this.ended = false;
    this.running = null;
    ctl.on('error', () => {});
    ctl.on('close', () => this.running ? this.running.stop() : this.exit(0));
  }

  // Answers a server that would connect its roles to an abstract name (see the top of this file).
  async joinReverse() {
    const name = String(this.head.reverse);
    const sockPath = reverseSocketOf(this.inst.runDir, name);
    if (!sockPath) {
      this.ctl.write('connect\n');
      return;
    }
    this.ctl.write('joined\n');
    // One after another, as the server connects them: the tunnel takes its connections in this order.
    for (const role of this.head.connected || []) {
      if (this.ended) return;
      let sock;
      try {
        sock = await new Promise((resolve, reject) => {
          const s = net.connect(sockPath);
          s.once('connect', () => resolve(s));
          s.once('error', reject);
        });
      } catch (e) {
        const why = e.code === 'ENOENT' || e.code === 'ECONNREFUSED' ? 'Connection refused' : e.message;
        this.exit(1, `ERROR: could not connect to @${name}: ${why}\n`);
        return;
      }
      if (this.ended) return sock.destroy();
      sock.on('error', () => {});
      this.streams.add(sock);
      sock.on('close', () => this.streams.delete(sock));
      this.deliver(sock, role);
    }
  }

  adopt(sock, head) {
    if (this.ended) return sock.destroy();
    this.streams.add(sock);
    sock.on('close', () => this.streams.delete(sock));
    this.bySeq.set(head.seq, { sock, role: head.role });
    while (this.bySeq.has(this.nextSeq)) {
      const s = this.bySeq.get(this.nextSeq);
      this.bySeq.delete(this.nextSeq++);
      this.deliver(s.sock, s.role);
    }
  }

  deliver(sock, role) {
    if (this.waitingFor.has(role) && !(role in this.connected)) {
      this.connected[role] = sock;
      this.waitingFor.delete(role);
      this.startWhenReady();
      return;
    }
    if (this.closedRoles.has(role)) return sock.destroy();
    const h = this.handlers.get(role);
    if (h) {
      h(sock);
    } else {
      if (!this.queued.has(role)) this.queued.set(role, []);
      this.queued.get(role).push(sock);
    }
  }

  startWhenReady() {
    if (this.running || this.ended || this.waitingFor.size) return;
    this.running = runScreenServer({
      pid: this.head.pid,
      state: this.inst.state,
      cache: cacheDir,
      media: sharedMedia,
      argv: this.head.argv || [],
      jarShared: !!this.head.jarShared,
      connected: this.connected,
      listen: (role, onConnection) => {
        this.handlers.set(role, onConnection);
        const waiting = this.queued.get(role) || [];
        this.queued.delete(role);
        for (const s of waiting) onConnection(s);
        return {
          close: () => {
            this.handlers.delete(role);
            this.closedRoles.add(role);
            if (!this.ended) this.ctl.write(`unlisten ${role}\n`);
          },
        };
      },
      exit: (code, text) => this.exit(code, text),
    });
  }

  exit(code, text = '') {
    if (this.ended) return;
    this.ended = true;
    this.inst.servers.delete(this.head.pid);
    const escaped = text ? ' ' + text.replace(/\\/g, '\\\\').replace(/\n/g, '\\n') : '';
    if (!this.ctl.destroyed) this.ctl.end(`exit ${code}${escaped}\n`);
    for (const s of this.streams) s.destroy();
    for (const list of this.queued.values()) for (const s of list) s.destroy();
    for (const { sock } of this.bySeq.values()) sock.destroy();
  }
}

// One instance's listener and servers.
class HostedInstance {
  constructor(state, sockPath, runDir) {
    this.state = state;
    this.sockPath = sockPath;
    this.runDir = runDir;
    this.servers = new Map(); // pid -> HostedServer
    this.orphans = new Map(); // pid -> [{sock, head}]
    this.server = net.createServer((sock) => this.onConnection(sock));
  }

  listen() {
    try { fs.unlinkSync(this.sockPath); } catch {}
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.sockPath, resolve);
    });
  }

  async onConnection(sock) {
    sock.on('error', () => {});
    let head;
    try {
      head = await readHead(sock);
    } catch {
      return sock.destroy();
    }
    if (head.op === 'server') {
      const s = new HostedServer(this, head, sock);
      this.servers.get(head.pid)?.exit(0);
      this.servers.set(head.pid, s);
      const orphans = this.orphans.get(head.pid) || [];
      this.orphans.delete(head.pid);
      for (const o of orphans) s.adopt(o.sock, o.head);
      if (head.reverse !== undefined) s.joinReverse();
      s.startWhenReady();
    } else if (head.op === 'stream') {
      const s = this.servers.get(head.pid);
      if (s) return s.adopt(sock, head);
      if (!this.orphans.has(head.pid)) this.orphans.set(head.pid, []);
      this.orphans.get(head.pid).push({ sock, head });
      setTimeout(() => {
        const list = this.orphans.get(head.pid);
        if (!list) return;
        this.orphans.set(head.pid, list.filter((o) => o.sock !== sock));
        sock.destroy();
      }, ORPHAN_MS).unref();
    } else {
      sock.destroy();
    }
  }

  close() {
    this.server.close();
    for (const s of [...this.servers.values()]) s.running ? s.running.stop() : s.exit(0);
    for (const list of this.orphans.values()) for (const o of list) o.sock.destroy();
    try { fs.unlinkSync(this.sockPath); } catch {}
  }
}

// One failing server must not take every instance's down with it.
process.on('uncaughtException', (e) => process.stderr.write(`[screen-host] ${e.stack || e}\n`));
process.on('unhandledRejection', (e) => process.stderr.write(`[screen-host] ${e?.stack || e}\n`));

const instances = new Map(); // sock path -> HostedInstance
process.on('message', async (m) => {
  if (m.op === 'add') {
    const inst = new HostedInstance(m.state, m.sock, m.runDir);
    try {
      await inst.listen();
      instances.set(m.sock, inst);
      process.send({ op: 'added', sock: m.sock });
    } catch (e) {
      process.send({ op: 'added', sock: m.sock, error: e.message });
    }
  } else if (m.op === 'remove') {
    instances.get(m.sock)?.close();
    instances.delete(m.sock);
  }
});
process.on('disconnect', () => process.exit(0));
