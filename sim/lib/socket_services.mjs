// Socket services: connections into the sandbox (what `adb forward` reaches) and the reverse
// tunnels that the instance opens back towards the host (`adb reverse`).
import net from 'node:net';
import fs from 'node:fs';
import path from 'node:path';
import { SANDBOX_ASSETS } from './sandbox.mjs';
import { mapDevicePath } from './sync_service.mjs';
import { pipeToStream } from './adb_stream.mjs';
import { recordReverseName, forgetReverseName } from './reverse_names.mjs';

const RELAY = path.join(SANDBOX_ASSETS, 'relay.pl');
const RELAY_START_MS = 5000;

// Starts relay.pl in the sandbox's network namespace and waits for its ready byte.
export function startRelay(inst, args) {
  return new Promise((resolve, reject) => {
    const child = inst.sandbox.spawnInNet(['perl', RELAY, ...args]);
    let err = '';
    let done = false;
    const timer = setTimeout(() => fail('relay did not start'), RELAY_START_MS);
    function fail(why) {
      if (done) return;
      done = true;
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(new Error(why));
    }
    child.stderr.on('data', (d) => (err += d));
    child.on('error', (e) => fail(e.message));
    child.on('exit', () => fail(err.trim() || 'relay exited'));
    child.stdin.on('error', () => {});
    const first = (d) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      child.stdout.off('data', first);
      child.stdout.pause();
      if (d.length > 1) child.stdout.unshift(d.subarray(1));
      resolve(child);
    };
    child.stdout.on('data', first);
  });
}

function bridgeSocketStream(sock, stream) {
  stream.onData = (buf, ack) => {
    if (!sock.destroyed) sock.write(buf, () => ack());
  };
  stream.onClose = () => sock.destroy();
  pipeToStream(sock, stream);
  sock.on('error', () => stream.end());
  sock.on('close', () => stream.end());
}

export async function openConnect(ctx, service, stream, accept) {
  const { inst } = ctx;
  const colon = service.indexOf(':');
  const kind = service.slice(0, colon);
  const target = service.slice(colon + 1);
  if (kind === 'localfilesystem' || kind === 'local') {
    const host = mapDevicePath(fs.realpathSync(inst.sandbox.hostPath('/')), target);
    if (!host) throw new Error('path not reachable');
    const sock = await new Promise((resolve, reject) => {
      const s = net.connect(host);
      s.once('connect', () => resolve(s));
      s.once('error', reject);
    });
    accept();
    bridgeSocketStream(sock, stream);
    return;
  }
  let args;
  if (kind === 'tcp') {
    const [port, host] = target.split(':');
    if (host && host !== 'localhost' && host !== '127.0.0.1') throw new Error('only the instance itself is reachable');
    args = ['connect', 'tcp', String(parseInt(port, 10))];
  } else if (kind === 'localabstract') {
    args = ['connect', 'abstract', target];
  } else {
    throw new Error(`unsupported socket ${service}`);
  }
  // Connections reach the device in the order their OPENs arrived: each relay connects only after the one
  // opened before it has, as a device's socket would see them.
  const previous = inst.connectChain || Promise.resolve();
  let release;
  inst.connectChain = new Promise((r) => (release = r));
  let child;
  try {
    await previous;
    child = await startRelay(inst, args);
  } finally {
    release();
  }
  accept();
  stream.onData = (buf, ack) => {
    if (child.stdin.writable) child.stdin.write(buf, () => ack());
  };
  stream.onClose = () => child.kill('SIGKILL');
  pipeToStream(child.stdout, stream);
  child.on('exit', () => stream.end());
}

function protocolString(text) {
  const b = Buffer.from(text);
  return Buffer.concat([Buffer.from(b.length.toString(16).padStart(4, '0')), b]);
}

// The instance's reverse tunnels: device-side listeners whose connections become streams that the
// instance opens towards the host.
export class ReverseTable {
  constructor(inst) {
    this.inst = inst;
    this.rules = new Map(); // device-side socket -> { remote, relay, server, sockPath, transport, nameFile }
    this.seq = 0;
  }

  list() {
    return [...this.rules.entries()].map(([local, r]) => ({ local, remote: r.remote }));
  }

  async add(transport, local, remote, norebind) {
    const m = /^(localabstract|tcp):(.+)$/.exec(local);
    if (!m) throw new Error(`cannot bind listener: unsupported socket '${local}'`);
    if (!/^tcp:\d+$/.test(remote)) throw new Error(`unsupported destination '${remote}'`);
    if (m[1] === 'tcp' && !/^\d+$/.test(m[2])) throw new Error(`bad port '${m[2]}'`);
    const existing = this.rules.get(local);
    if (existing) {
      if (norebind) throw new Error('cannot rebind existing socket');
      this.remove(local);
    }
    const sockPath = path.join(this.inst.runDir, `rev-${++this.seq}.sock`);
    const rule = { remote, relay: null, server: null, sockPath, transport, nameFile: null };
    rule.server = net.createServer({ allowHalfOpen: true }, (sock) => this.onDeviceConnection(rule, sock));
    await new Promise((resolve, reject) => {
      rule.server.once('error', reject);
      rule.server.listen(sockPath, resolve);
    });
    try {
      rule.relay = await startRelay(this.inst, ['listen', m[1] === 'tcp' ? 'tcp' : 'abstract', m[2], sockPath]);
    } catch (e) {
      rule.server.close();
      throw new Error(`cannot bind listener: ${e.message}`);
    }
    rule.server.on('error', () => {});
    rule.relay.on('exit', () => {
      if (this.rules.get(local) === rule) this.remove(local);
    });
    this.rules.set(local, rule);
    // The fake screen server's connections to this name can skip the relay (reverse_names.mjs).
    if (m[1] === 'localabstract') rule.nameFile = recordReverseName(this.inst.runDir, m[2], sockPath);
    this.inst.log('reverse', { event: 'add', local, remote });
  }

  onDeviceConnection(rule, sock) {
    sock.pause();
    sock.on('error', () => {});
    // A reverse tunnel belongs to the connection that set it up, never another one: an adb server that gets an
    // OPEN for a tunnel it did not ask for aborts. While that connection is down, the device's connection is refused.
    rule.transport.openToHost(rule.remote).then((stream) => {
      if (!stream) {
        sock.destroy();
        return;
      }
      bridgeSocketStream(sock, stream);
      sock.resume();
    });
  }

  remove(local) {
    const r = this.rules.get(local);
    if (!r) return false;
    this.rules.delete(local);
    if (r.nameFile) forgetReverseName(r.nameFile);
    if (r.relay) r.relay.kill('SIGKILL');
    r.server.close();
    try { fs.unlinkSync(r.sockPath); } catch {}
    this.inst.log('reverse', { event: 'remove', local });
    return true;
  }

  removeAll() {
    for (const local of [...this.rules.keys()]) this.remove(local);
  }

  dropTransport(t) {
    for (const [local, r] of [...this.rules.entries()]) if (r.transport === t) this.remove(local);
  }
}

export async function openReverse(ctx, command, stream, accept) {
  const { inst, transport } = ctx;
  accept();
  const reply = (buf) => {
    stream.write(buf);
    stream.end();
  };
  const fail = (msg) => reply(Buffer.concat([Buffer.from('FAIL'), protocolString(msg)]));
  try {
    if (command === 'list-forward') {
      const serial = `host-${inst.slot}`;
      return reply(protocolString(inst.reverse.list().map((r) => `${serial} ${r.local} ${r.remote}\n`).join('')));
    }
    if (command === 'killforward-all') {
      inst.reverse.removeAll();
      return reply(Buffer.from('OKAY'));
    }
    if (command.startsWith('killforward:')) {
      const local = command.slice('killforward:'.length);
      if (!inst.reverse.remove(local)) return fail(`listener '${local}' not found`);
      return reply(Buffer.from('OKAY'));
    }
    if (command.startsWith('forward:')) {
      let rest = command.slice('forward:'.length);
      const norebind = rest.startsWith('norebind:');
      if (norebind) rest = rest.slice('norebind:'.length);
      const semi = rest.indexOf(';');
      if (semi < 0) return fail(`malformed forward request '${rest}'`);
      await inst.reverse.add(transport, rest.slice(0, semi), rest.slice(semi + 1), norebind);
      return reply(Buffer.from('OKAY'));
    }
    return fail(`unknown reverse command ${command}`);
  } catch (e) {
    return fail(e.message);
  }
}
