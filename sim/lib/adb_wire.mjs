// The adb transport's message framing, kept free of sockets so it can be tested on bytes alone.
//
// Every message is a 24-byte little-endian header followed by `length` bytes of payload:
//
//   0   command      ASCII tag read as a u32 (CNXN, AUTH, OPEN, OKAY, CLSE, WRTE)
//   4   arg0
//   8   arg1
//  12   length       payload bytes that follow
//  16   checksum     byte sum of the payload (0 is accepted when both sides skip checksums)
//  20   magic        command ^ 0xffffffff

export const HEADER_SIZE = 24;
// A peer may announce a larger payload; nothing legitimate needs more than this.
export const MAX_ACCEPTED_PAYLOAD = 1024 * 1024;

function tag(s) {
  return s.charCodeAt(0) | (s.charCodeAt(1) << 8) | (s.charCodeAt(2) << 16) | (s.charCodeAt(3) << 24) >>> 0;
}

export const A_CNXN = tag('CNXN') >>> 0;
export const A_AUTH = tag('AUTH') >>> 0;
export const A_OPEN = tag('OPEN') >>> 0;
export const A_OKAY = tag('OKAY') >>> 0;
export const A_CLSE = tag('CLSE') >>> 0;
export const A_WRTE = tag('WRTE') >>> 0;
export const A_STLS = tag('STLS') >>> 0;

export const A_VERSION_MIN = 0x01000000;
export const A_VERSION_SKIP_CHECKSUM = 0x01000001;

export const AUTH_TOKEN = 1;
export const AUTH_SIGNATURE = 2;
export const AUTH_RSAPUBLICKEY = 3;

export function commandName(cmd) {
  return String.fromCharCode(cmd & 0xff, (cmd >>> 8) & 0xff, (cmd >>> 16) & 0xff, (cmd >>> 24) & 0xff);
}

// The byte sum, four bytes at a time: each 32-bit word adds its bytes into two 16-bit lanes (bytes 0+1 and
// 2+3), flushed before they can overflow. Video payloads pass through here at tens of kilobytes a packet; a
// byte-at-a-time loop took about 160 µs of a box's adb loop per 64 KB, this about a quarter of that.
const LANE_WORDS = 128; // 128 words add at most 128 * 2 * 255 < 65536 to each lane

export function checksum(buf) {
  let sum = 0;
  let i = 0;
  const n = buf.length;
  for (; i < n && (buf.byteOffset + i) % 4 !== 0; i++) sum += buf[i];
  const words = (n - i) >>> 2;
  if (words > 0) {
    const w = new Uint32Array(buf.buffer, buf.byteOffset + i, words);
    for (let k = 0; k < words;) {
      const end = Math.min(words, k + LANE_WORDS);
      let lanes = 0;
      for (; k < end; k++) {
        const x = w[k];
        lanes += (x & 0x00ff00ff) + ((x >>> 8) & 0x00ff00ff);
      }
      sum += (lanes & 0xffff) + (lanes >>> 16);
    }
    i += words * 4;
  }
  for (; i < n; i++) sum += buf[i];
  return sum >>> 0;
}

// The 24-byte header of a message carrying `payload`; the payload is sent after it as it is, uncopied.
export function encodeHeader(cmd, arg0, arg1, payload) {
  const head = Buffer.allocUnsafe(HEADER_SIZE);
  head.writeUInt32LE(cmd >>> 0, 0);
  head.writeUInt32LE(arg0 >>> 0, 4);
  head.writeUInt32LE(arg1 >>> 0, 8);
  head.writeUInt32LE(payload.length, 12);
  head.writeUInt32LE(checksum(payload), 16);
  head.writeUInt32LE((cmd ^ 0xffffffff) >>> 0, 20);
  return head;
}

export function encodeMessage(cmd, arg0, arg1, payload = Buffer.alloc(0)) {
  const head = encodeHeader(cmd, arg0, arg1, payload);
  return payload.length ? Buffer.concat([head, payload]) : head;
}

// Returns { msg, used } for one complete message, { used: 0 } when more bytes are needed,
// or { error } when the bytes cannot be an adb message.
export function decodeMessage(buf) {
  if (buf.length < HEADER_SIZE) return { used: 0 };
  const cmd = buf.readUInt32LE(0);
  const magic = buf.readUInt32LE(20);
  if (((cmd ^ 0xffffffff) >>> 0) !== magic) return { error: `bad magic for ${commandName(cmd)}` };
  const length = buf.readUInt32LE(12);
  if (length > MAX_ACCEPTED_PAYLOAD) return { error: `payload of ${length} bytes is over the limit` };
  if (buf.length < HEADER_SIZE + length) return { used: 0 };
  const payload = buf.subarray(HEADER_SIZE, HEADER_SIZE + length);
  const sum = buf.readUInt32LE(16);
  if (sum !== 0 && sum !== checksum(payload)) return { error: `bad checksum for ${commandName(cmd)}` };
  return {
    msg: { cmd, arg0: buf.readUInt32LE(4), arg1: buf.readUInt32LE(8), payload: Buffer.from(payload) },
    used: HEADER_SIZE + length,
  };
}

// Grows a byte queue and pulls whole messages off its front.
export class MessageReader {
  constructor() {
    this.buf = Buffer.alloc(0);
  }

  push(chunk) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, chunk]) : chunk;
    const out = [];
    for (;;) {
      const r = decodeMessage(this.buf);
      if (r.error) throw new Error(r.error);
      if (!r.used) break;
      out.push(r.msg);
      this.buf = this.buf.subarray(r.used);
    }
    return out;
  }
}

// Shell protocol v2 packets: id (1), length (4, LE), data.
export const SHELL_STDIN = 0;
export const SHELL_STDOUT = 1;
export const SHELL_STDERR = 2;
export const SHELL_EXIT = 3;
export const SHELL_CLOSE_STDIN = 4;
export const SHELL_WINDOW_SIZE = 5;

export function encodeShellPacket(id, data) {
  const head = Buffer.alloc(5);
  head[0] = id;
  head.writeUInt32LE(data.length, 1);
  return Buffer.concat([head, data]);
}

export class ShellPacketReader {
  constructor() {
    this.buf = Buffer.alloc(0);
  }

  push(chunk) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, chunk]) : chunk;
    const out = [];
    while (this.buf.length >= 5) {
      const len = this.buf.readUInt32LE(1);
      if (this.buf.length < 5 + len) break;
      out.push({ id: this.buf[0], data: Buffer.from(this.buf.subarray(5, 5 + len)) });
      this.buf = this.buf.subarray(5 + len);
    }
    return out;
  }
}
