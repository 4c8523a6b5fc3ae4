// The streams of an adb transport, kept apart from the transport so that the services and the daemon that
// runs them import them without importing each other.
import { A_CLSE, A_WRTE } from './adb_wire.mjs';

// Stop reading a local source while this much is queued for the host.
const HIGH_WATER = 1024 * 1024;

// One adb stream as the services see it. Outgoing data waits for the host's OKAY before the next
// WRTE, which is the protocol's only flow control.
export class AdbStream {
  constructor(transport, localId, remoteId) {
    this.t = transport;
    this.localId = localId;
    this.remoteId = remoteId;
    this.queue = []; // owned: payload chunks not yet sent
    this.queued = 0;
    this.inFlight = false;
    this.closing = false;
    this.closed = false;
    this.onData = null; // (buf, ack) => void; ack() lets the host send more
    this.onClose = null; // () => void, when the stream ends for whatever reason
    this.drainers = []; // callbacks that resume local sources once the queue has room
  }

  write(buf) {
    if (this.closed || this.closing || !buf.length) return;
    const max = this.t.maxPayload;
    for (let off = 0; off < buf.length; off += max) {
      const part = buf.subarray(off, Math.min(off + max, buf.length));
      this.queue.push(part);
      this.queued += part.length;
    }
    this.pump();
  }

  get backedUp() {
    return this.queued > HIGH_WATER;
  }

  pump() {
    if (this.closed || this.inFlight) return;
    if (this.queue.length) {
      const part = this.queue.shift();
      this.queued -= part.length;
      this.inFlight = true;
      this.t.send(A_WRTE, this.localId, this.remoteId, part);
      if (!this.backedUp) for (const d of this.drainers) d();
      return;
    }
    if (this.closing) this.finish(true);
  }

  acked() {
    this.inFlight = false;
    this.pump();
  }

  // Ends the stream once everything queued has been delivered.
  end() {
    if (this.closed) return;
    this.closing = true;
    this.pump();
  }

  finish(sendClose) {
    if (this.closed) return;
    this.closed = true;
    this.queue = [];
    if (sendClose) this.t.send(A_CLSE, this.localId, this.remoteId);
    this.t.streams.delete(this.localId);
    if (this.onClose) this.onClose();
  }
}

// Pipes a Node readable into an adb stream with back-pressure.
export function pipeToStream(readable, stream, { endStream = true } = {}) {
  readable.on('data', (d) => {
    stream.write(d);
    if (stream.backedUp) readable.pause();
  });
  stream.drainers.push(() => readable.resume());
  if (endStream) readable.on('end', () => stream.end());
  readable.resume();
}
