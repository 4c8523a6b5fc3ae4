// The adb daemon of one simulated instance: speaks the adb transport to Debian's adb server over
// TCP and runs each service inside the instance's sandbox.
import net from 'node:net';
import crypto from 'node:crypto';
import {
  A_AUTH, A_CLSE, A_CNXN, A_OKAY, A_OPEN, A_WRTE, A_VERSION_SKIP_CHECKSUM, AUTH_TOKEN, AUTH_SIGNATURE,
  MessageReader, encodeHeader,
} from './adb_wire.mjs';
import { AdbStream } from './adb_stream.mjs';
import { openShell, openExec } from './shell_service.mjs';
import { openSync } from './sync_service.mjs';
import { openConnect, openReverse } from './socket_services.mjs';

// What this daemon offers; `cmd`/`abb` are left out so that `adb install` takes the push-and-pm
// path, which the fake package manager records.
const FEATURES = ['shell_v2', 'stat_v2', 'fixed_push_mkdir', 'fixed_push_symlink_timestamp'];
const OWN_MAX_PAYLOAD = 256 * 1024;
const NO_PAYLOAD = Buffer.alloc(0);

class Transport {
  constructor(daemon, socket) {
    this.daemon = daemon;
    this.inst = daemon.inst;
    this.socket = socket;
    this.reader = new MessageReader();
    this.streams = new Map();
    this.nextId = 1;
    this.maxPayload = 4096;
    this.online = false;
    this.sentBytes = 0;
    this.outChain = Promise.resolve();
    this.token = null;
    socket.setNoDelay(true);
    socket.on('data', (d) => this.onBytes(d));
    socket.on('error', () => {});
    socket.on('close', () => this.teardown());
  }

  onBytes(d) {
    if (this.inst.knobs.hang) return;
    let msgs;
    try {
      msgs = this.reader.push(d);
    } catch (e) {
      this.inst.log('adb', { event: 'protocol-error', error: e.message });
      this.socket.destroy();
      return;
    }
    for (const m of msgs) this.handle(m);
  }

  send(cmd, arg0, arg1, payload = NO_PAYLOAD) {
    const head = encodeHeader(cmd, arg0, arg1, payload);
    const slow = this.inst.knobs.slowMs | 0;
    const go = () => {
      if (this.socket.destroyed) return;
      const limit = this.inst.knobs.resetAfterBytes | 0;
      this.sentBytes += head.length + payload.length;
      if (limit > 0 && this.sentBytes > limit) {
        this.inst.log('adb', { event: 'reset-knob', after: this.sentBytes });
        this.socket.resetAndDestroy();
        return;
      }
      if (!payload.length) {
        this.socket.write(head);
        return;
      }
      // Header and payload leave in one write call without first being copied into one buffer: video passes
      // here in packets of tens of kilobytes, and every fresh buffer is pages the box's loop faults in.
      this.socket.cork();
      this.socket.write(head);
      this.socket.write(payload);
      this.socket.uncork();
    };
    if (slow > 0) {
      this.outChain = this.outChain.then(() => new Promise((r) => setTimeout(() => { go(); r(); }, slow)));
    } else {
      go();
    }
  }

  handle(m) {
    switch (m.cmd) {
      case A_CNXN: return this.onConnect(m);
      case A_AUTH: return this.onAuth(m);
      case A_OPEN: return this.onOpen(m);
      case A_OKAY: return this.onOkay(m);
      case A_WRTE: return this.onWrite(m);
      case A_CLSE: return this.onClose(m);
      default: return undefined;
    }
  }

  banner() {
    const p = this.inst.props();
    return Buffer.from(
      `device::ro.product.name=${p['ro.product.name']};ro.product.model=${p['ro.product.model']};` +
        `ro.product.device=${p['ro.product.device']};features=${FEATURES.join(',')}`,
    );
  }

  onConnect(m) {
    this.maxPayload = Math.max(1024, Math.min(m.arg1 || 4096, OWN_MAX_PAYLOAD));
    const state = this.inst.adbState();
    this.inst.log('adb', { event: 'cnxn', state, host: m.payload.toString('latin1').replace(/\0+$/, '') });
    if (state === 'offline') return; // a transport that never comes up is what adb calls offline
    if (state === 'unauthorized') {
      this.sendToken();
      return;
    }
    this.goOnline();
  }

  goOnline() {
    this.online = true;
    this.send(A_CNXN, A_VERSION_SKIP_CHECKSUM, OWN_MAX_PAYLOAD, this.banner());
  }

  sendToken() {
    this.token = crypto.randomBytes(20);
    this.send(A_AUTH, AUTH_TOKEN, 0, this.token);
  }

  onAuth(m) {
    if (this.inst.adbState() !== 'unauthorized') return this.goOnline();
    // Every signature is refused and a public key is never confirmed: the user never taps "allow".
    if (m.arg0 === AUTH_SIGNATURE) this.sendToken();
    return undefined;
  }

  onOpen(m) {
    if (!this.online) return;
    const service = m.payload.toString('utf8').replace(/\0+$/, '');
    const localId = this.nextId++;
    const stream = new AdbStream(this, localId, m.arg0);
    this.streams.set(localId, stream);
    const accept = () => this.send(A_OKAY, localId, m.arg0);
    const refuse = (why) => {
      this.streams.delete(localId);
      this.inst.log('adb', { event: 'open-refused', service, why });
      this.send(A_CLSE, 0, m.arg0);
    };
    this.inst.log('adb', { event: 'open', service });
    Promise.resolve()
      .then(() => this.openService(service, stream, accept))
      .catch((e) => refuse(e.message));
  }

  async openService(service, stream, accept) {
    const ctx = { inst: this.inst, daemon: this.daemon, transport: this };
    if (service.startsWith('shell')) return openShell(ctx, service, stream, accept);
    if (service.startsWith('exec:')) return openExec(ctx, service.slice(5), stream, accept);
    if (service === 'sync:') return openSync(ctx, stream, accept);
    if (service.startsWith('reverse:')) return openReverse(ctx, service.slice(8), stream, accept);
    if (/^(tcp|localabstract|localfilesystem|local|localreserved):/.test(service)) {
      return openConnect(ctx, service, stream, accept);
    }
    throw new Error(`unsupported service ${service}`);
  }

  onOkay(m) {
    const s = this.streams.get(m.arg1);
    if (!s) return;
    if (s.remoteId === 0) s.remoteId = m.arg0;
    if (s.pendingOpen) {
      const cb = s.pendingOpen;
      s.pendingOpen = null;
      cb(true);
      return;
    }
    s.acked();
  }

  onWrite(m) {
    const s = this.streams.get(m.arg1);
    if (!s) {
      this.send(A_CLSE, 0, m.arg0);
      return;
    }
    const ack = () => {
      if (!s.closed) this.send(A_OKAY, s.localId, s.remoteId);
    };
    if (s.onData) s.onData(m.payload, ack);
    else ack();
  }

  onClose(m) {
    const s = this.streams.get(m.arg1);
    if (!s) return;
    if (s.pendingOpen) {
      const cb = s.pendingOpen;
      s.pendingOpen = null;
      this.streams.delete(s.localId);
      cb(false);
      return;
    }
    s.finish(false);
  }

  // A stream the device opens towards the host (reverse tunnels).
  openToHost(destination) {
    return new Promise((resolve) => {
      if (!this.online || this.socket.destroyed) return resolve(null);
      const localId = this.nextId++;
      const stream = new AdbStream(this, localId, 0);
      this.streams.set(localId, stream);
      stream.pendingOpen = (ok) => resolve(ok ? stream : null);
      this.send(A_OPEN, localId, 0, Buffer.from(destination + '\0'));
      return undefined;
    });
  }

  teardown() {
    this.online = false;
    for (const s of [...this.streams.values()]) {
      if (s.pendingOpen) {
        const cb = s.pendingOpen;
        s.pendingOpen = null;
        cb(false);
      }
      s.finish(false);
    }
    this.streams.clear();
    this.daemon.transports.delete(this);
    this.daemon.onTransportGone(this);
  }
}

export class AdbDaemon {
  constructor(inst) {
    this.inst = inst; // the Instance this daemon serves
    this.server = null;
    this.transports = new Set();
  }

  listening() {
    return !!this.server;
  }

  async listen() {
    if (this.server) return;
    const server = net.createServer((sock) => this.accept(sock));
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen({ host: this.inst.box.ip, port: this.inst.adbPort, exclusive: true }, resolve);
    });
    server.on('error', () => {});
    this.server = server;
  }

  accept(sock) {
    if (this.inst.knobs.refuse) {
      sock.on('error', () => {});
      sock.resetAndDestroy();
      return;
    }
    this.transports.add(new Transport(this, sock));
  }

  // A closed port keeps no connection: adb reconnects on its own the moment its transport is dropped, and a
  // connection accepted after that drop (one never answered, as offline is) would hold the close open for good.
  async close() {
    const s = this.server;
    this.server = null;
    if (!s) return;
    const closed = new Promise((r) => s.close(r));
    this.dropTransports();
    await closed;
  }

  dropTransports() {
    for (const t of this.transports) t.socket.destroy();
  }

  onTransportGone(t) {
    // adb forgets reverse tunnels with the transport that installed them.
    this.inst.reverse.dropTransport(t);
  }
}
