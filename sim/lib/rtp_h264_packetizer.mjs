// H.264 over RTP as RFC 6184 and RFC 3550 lay it out, for the box's RTSP server: single NAL unit packets,
// STAP-A for small units sent together (the parameter sets), FU-A for units above the MTU; the marker bit
// on the last packet of an access unit. Pure functions over Buffers.

export const RTP_PAYLOAD_TYPE = 96;

// The NAL units of an Annex-B buffer, without their start codes.
export function annexbUnits(buf) {
  const out = [];
  let start = -1;
  for (let i = 0; i + 3 <= buf.length; i++) {
    if (buf[i] === 0 && buf[i + 1] === 0 && buf[i + 2] === 1) {
      if (start >= 0) {
        let end = i;
        if (end > start && buf[end - 1] === 0) end--;
        out.push(buf.subarray(start, end));
      }
      start = i + 3;
      i += 2;
    }
  }
  if (start >= 0 && start < buf.length) out.push(buf.subarray(start));
  return out.filter((u) => u.length > 0);
}

export function rtpHeader({ seq, timestamp, ssrc, marker = false, payloadType = RTP_PAYLOAD_TYPE }) {
  const h = Buffer.alloc(12);
  h[0] = 0x80;
  h[1] = (marker ? 0x80 : 0) | (payloadType & 0x7f);
  h.writeUInt16BE(seq & 0xffff, 2);
  h.writeUInt32BE(timestamp >>> 0, 4);
  h.writeUInt32BE(ssrc >>> 0, 8);
  return h;
}

// One STAP-A payload of the given units (each with its 16-bit size).
export function stapA(units) {
  const nri = units.reduce((m, u) => Math.max(m, u[0] & 0x60), 0);
  const parts = [Buffer.from([nri | 24])];
  for (const u of units) {
    const size = Buffer.alloc(2);
    size.writeUInt16BE(u.length);
    parts.push(size, u);
  }
  return Buffer.concat(parts);
}

// The FU-A payloads of one NAL unit, each at most `mtu` bytes.
export function fuA(unit, mtu) {
  const indicator = (unit[0] & 0xe0) | 28;
  const type = unit[0] & 0x1f;
  const room = Math.max(1, mtu - 2);
  const out = [];
  for (let off = 1; off < unit.length; off += room) {
    const chunk = unit.subarray(off, Math.min(unit.length, off + room));
    const start = off === 1 ? 0x80 : 0;
    const end = off + room >= unit.length ? 0x40 : 0;
    out.push(Buffer.concat([Buffer.from([indicator, start | end | type]), chunk]));
  }
  return out;
}

// The RTP payloads of one access unit, in order. With `aggregate`, consecutive units that fit together under
// the MTU go out as one STAP-A (the parameter sets in front of a key frame).
export function accessUnitPayloads(units, { mtu = 1400, aggregate = true } = {}) {
  const out = [];
  let group = [];
  const flush = () => {
    if (group.length === 1) out.push(group[0]);
    else if (group.length > 1) out.push(stapA(group));
    group = [];
  };
  for (const u of units) {
    if (u.length > mtu) {
      flush();
      out.push(...fuA(u, mtu));
      continue;
    }
    const groupSize = 1 + group.reduce((n, g) => n + 2 + g.length, 0);
    if (!aggregate || groupSize + 2 + u.length > mtu) flush();
    group.push(u);
    if (!aggregate) flush();
  }
  flush();
  return out;
}

// An RTCP sender report (no report blocks).
export function senderReport({ ssrc, timestamp, packets, octets }) {
  const b = Buffer.alloc(28);
  b[0] = 0x80;
  b[1] = 200;
  b.writeUInt16BE(6, 2);
  b.writeUInt32BE(ssrc >>> 0, 4);
  const now = Date.now() / 1000 + 2208988800;
  b.writeUInt32BE(Math.floor(now) >>> 0, 8);
  b.writeUInt32BE(Math.floor((now % 1) * 2 ** 32) >>> 0, 12);
  b.writeUInt32BE(timestamp >>> 0, 16);
  b.writeUInt32BE(packets >>> 0, 20);
  b.writeUInt32BE(octets >>> 0, 24);
  return b;
}

// One interleaved frame: '$', channel, 16-bit length, data.
export function interleaved(channel, data) {
  const h = Buffer.from([0x24, channel, 0, 0]);
  h.writeUInt16BE(data.length, 2);
  return Buffer.concat([h, data]);
}
