// The box's RTSP server of one instance: RTSP/1.0 over TCP (OPTIONS, DESCRIBE, SETUP, PLAY on the base URL
// with a trailing "/", TEARDOWN), RFC 2617 MD5 Digest without qop checked on every request against that
// request's own URI, SDP with a video track and the box's `lgcmd` control track, interleaved RTP only (461 for
// anything else), and H.264 from the ffmpeg media cache packetized per RFC 6184. Faults come from the
// instance's `rtsp` knob (DEFAULT_RTSP_KNOBS below); every request is logged as kind "rtsp".
import crypto from 'node:crypto';
import net from 'node:net';
import * as media from '../sandbox/media.mjs';
import { baselineClip } from './h264_baseline_stream.mjs';
import { accessUnitPayloads, annexbUnits, interleaved, rtpHeader, senderReport } from './rtp_h264_packetizer.mjs';

export const RTSP_REALM = 'LIVE555 Streaming Media';
export const RTSP_PATH = '/desktop';

export const DEFAULT_RTSP_KNOBS = {
  user: 'simu', // the account the Digest check expects
  password: 'simp',
  auth: 'digest', // "digest", "none" (DESCRIBE answered without a challenge), "twice401", "noNonce", "unclosedNonce"
  status: {}, // method -> status answered instead of 200 (after the Digest check)
  noSession: false, // SETUP answers without a Session header
  noVideo: false, // the SDP has no video track
  noLgcmd: false, // the SDP has no lgcmd track
  rawSdp: null, // the DESCRIBE body instead of the SDP
  frameSize: '', // e.g. "718-1270": an a=framesize attribute in the video track
  shortBody: false, // DESCRIBE announces more body than it sends, then closes
  badContentLength: false, // DESCRIBE's Content-Length is not a number
  framesBefore: false, // an interleaved frame goes out before every response
  hugeHead: false, // DESCRIBE is answered with 300 KiB of header that never ends
  neverAnswer: false, // requests are read and never answered
  dropAfterFrames: 0, // the connection is cut after this many access units (0: never)
  stallAfterFrames: 0, // media stops after this many access units (0: never)
  textBetweenFrames: false, // an RTSP text answer goes out between access units
  malformed: false, // broken RTP packets (which carry nothing) are mixed in before every access unit
  chaff: false, // packets on channels 2 and 3 between access units
  mtu: 1400, // payload bytes per RTP packet before FU-A splits a unit
  lostMarkers: false, // no packet carries the marker: a unit ends only when the next timestamp starts
  unmarkedBurst: 0, // once, before the third access unit: this many one-byte-payload filler units (NAL type 12)
  //                   under that unit's timestamp and without a marker
  endlessFuA: 0, // once, before the third access unit: an FU-A of this many bytes that never ends, same timestamp
  baseline: null, // e.g. {frameNums: [0, 1, 2, 4, 5], profile: 66, refs: 1, gaps: 1, log2MaxFrameNum: 4}: a
  //                 synthetic Baseline stream with that slice frame_num sequence in place of the ffmpeg clip
  reclaimMs: 65000, // a session without requests for this long is reclaimed
  size: '718x1270', // the picture (an odd macroblock fit, so the SPS carries cropping)
  fps: 30,
};

const md5 = (s) => crypto.createHash('md5').update(s).digest('hex');

function parseDigest(value) {
  const m = /^Digest\s+(.*)$/i.exec(value || '');
  if (!m) return null;
  const out = {};
  for (const p of m[1].matchAll(/(\w+)\s*=\s*(?:"([^"]*)"|([^,\s]*))/g)) out[p[1]] = p[2] ?? p[3];
  return out;
}

// Parses one request head: { method, uri, headers (lower-case names) }.
function parseRequest(head) {
  const lines = head.split('\r\n');
  const [method = '', uri = ''] = lines[0].split(' ');
  const headers = {};
  for (const l of lines.slice(1)) {
    const i = l.indexOf(':');
    if (i > 0) headers[l.slice(0, i).trim().toLowerCase()] = l.slice(i + 1).trim();
  }
  return { method, uri, headers };
}

export function rtspKnobs(inst) {
  return { ...DEFAULT_RTSP_KNOBS, ...(inst.knobs.rtsp || {}) };
}

class RtspConnection {
  constructor(server, sock) {
    this.server = server;
    this.inst = server.inst;
    this.sock = sock;
    this.buf = Buffer.alloc(0);
    this.nonce = crypto.randomBytes(16).toString('hex');
    this.session = null;
    this.playing = false;
    this.needKey = true;
    this.frameIndex = 0;
    this.seq = crypto.randomInt(0, 0xffff);
    this.ssrc = crypto.randomInt(1, 0x7fffffff);
    this.timestamp = crypto.randomInt(0, 0x7fffffff);
    this.sent = { frames: 0, packets: 0, octets: 0 };
    this.timer = null;
    this.reclaimTimer = null;
    sock.setNoDelay(true);
    sock.on('data', (d) => this.onData(d));
    sock.on('error', () => {});
    sock.on('close', () => this.stop('closed'));
  }

  get knobs() {
    return rtspKnobs(this.inst);
  }

  get base() {
    return `rtsp://${this.server.host}:${this.server.port}${RTSP_PATH}`;
  }

  stop(why) {
    clearInterval(this.timer);
    clearTimeout(this.reclaimTimer);
    this.timer = null;
    if (!this.stopped) this.inst.log('rtsp-conn', { event: why, session: this.session });
    this.stopped = true;
  }

  onData(d) {
    this.buf = Buffer.concat([this.buf, d]);
    for (;;) {
      if (this.buf.length && this.buf[0] === 0x24) {
        if (this.buf.length < 4 || this.buf.length < 4 + this.buf.readUInt16BE(2)) return;
        this.buf = this.buf.subarray(4 + this.buf.readUInt16BE(2)); // the client's RTCP: read and dropped
        continue;
      }
      const end = this.buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      const req = parseRequest(this.buf.subarray(0, end).toString('utf8'));
      const length = Number(req.headers['content-length'] || 0);
      if (this.buf.length < end + 4 + length) return;
      this.buf = this.buf.subarray(end + 4 + length);
      this.handle(req);
    }
  }

  digestVerdict(req) {
    const k = this.knobs;
    const d = parseDigest(req.headers.authorization);
    if (!d) return 'missing';
    if (d.username !== k.user) return 'bad-user';
    if (d.realm !== RTSP_REALM) return 'bad-realm';
    if (d.nonce !== this.nonce) return 'bad-nonce';
    if (d.uri !== req.uri) return 'bad-uri';
    const expected = md5(`${md5(`${k.user}:${RTSP_REALM}:${k.password}`)}:${this.nonce}:${md5(`${req.method}:${req.uri}`)}`);
    return d.response === expected ? 'ok' : 'bad-response';
  }

  reply(status, cseq, headers = [], body = null) {
    const reason = { 200: 'OK', 401: 'Unauthorized', 404: 'Not Found', 454: 'Session Not Found', 461: 'Unsupported Transport' }[status] || 'Error';
    const lines = [`RTSP/1.0 ${status} ${reason}`, `CSeq: ${cseq}`, ...headers];
    if (body !== null) lines.push(`Content-Length: ${body.length}`);
    const head = Buffer.from(lines.join('\r\n') + '\r\n\r\n');
    if (this.knobs.framesBefore) this.write(interleaved(2, Buffer.from('chaff before the answer')));
    this.write(body !== null ? Buffer.concat([head, body]) : head);
  }

  write(bytes) {
    if (!this.sock.destroyed) this.sock.write(bytes);
  }

  touch() {
    clearTimeout(this.reclaimTimer);
    if (!this.session) return;
    this.reclaimTimer = setTimeout(() => {
      this.inst.log('rtsp-conn', { event: 'reclaimed', session: this.session });
      this.stop('reclaimed');
      this.sock.destroy();
    }, this.knobs.reclaimMs);
  }

  async handle(req) {
    const k = this.knobs;
    const cseq = req.headers.cseq ?? '';
    let verdict = k.auth === 'none' ? 'none' : this.digestVerdict(req);
    this.inst.log('rtsp', { method: req.method, uri: req.uri, cseq: Number(cseq), session: req.headers.session || '', digest: verdict });
    this.touch();
    if (k.neverAnswer) return;
    if (k.auth !== 'none' && (verdict !== 'ok' || k.auth === 'twice401')) {
      if (k.auth === 'noNonce') return this.reply(401, cseq, [`WWW-Authenticate: Digest realm="${RTSP_REALM}"`]);
      if (k.auth === 'unclosedNonce') return this.reply(401, cseq, [`WWW-Authenticate: Digest realm="${RTSP_REALM}", nonce="${this.nonce}`]);
      return this.reply(401, cseq, [`WWW-Authenticate: Digest realm="${RTSP_REALM}", nonce="${this.nonce}"`]);
    }
    const forced = k.status[req.method];
    if (forced) return this.reply(forced, cseq);
    const sessionHeader = this.session ? [`Session: ${this.session};timeout=65`] : [];
    switch (req.method) {
      case 'OPTIONS':
        return this.reply(200, cseq, ['Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY', ...sessionHeader]);
      case 'DESCRIBE': {
        if (!req.uri.endsWith(RTSP_PATH)) return this.reply(404, cseq);
        if (k.hugeHead) {
          this.write(Buffer.from('RTSP/1.0 200 OK\r\nCSeq: ' + cseq + '\r\n'));
          this.write(Buffer.from('X-Filler: ' + 'x'.repeat(300 * 1024)));
          return;
        }
        const sdp = Buffer.from(k.rawSdp ?? (await this.sdp()));
        const headers = [`Content-Base: ${this.base}/`, 'Content-Type: application/sdp'];
        if (k.badContentLength) {
          this.reply(200, cseq, [...headers, 'Content-Length: abc']);
          return this.write(sdp);
        }
        if (k.shortBody) {
          this.reply(200, cseq, [...headers, `Content-Length: ${sdp.length + 100}`]);
          this.write(sdp);
          return this.sock.end();
        }
        return this.reply(200, cseq, headers, sdp);
      }
      case 'SETUP': {
        const transport = req.headers.transport || '';
        const m = /interleaved=(\d+)-(\d+)/.exec(transport);
        if (!transport.includes('RTP/AVP/TCP') || !m) return this.reply(461, cseq);
        if (!req.uri.startsWith(`${this.base}/stream=`)) return this.reply(404, cseq);
        if (!this.session) this.session = crypto.randomBytes(4).toString('hex').toUpperCase();
        this.touch();
        const headers = [`Transport: RTP/AVP/TCP;unicast;interleaved=${m[1]}-${m[2]}`];
        if (!k.noSession) headers.push(`Session: ${this.session};timeout=65`);
        return this.reply(200, cseq, headers);
      }
      case 'PLAY': {
        if (!this.session || !(req.headers.session || '').startsWith(this.session)) return this.reply(454, cseq);
        if (req.uri !== `${this.base}/`) return this.reply(404, cseq);
        this.reply(200, cseq, [...sessionHeader, 'Range: npt=0.000-', `RTP-Info: url=${this.base}/stream=0;seq=${this.seq};rtptime=${this.timestamp}`]);
        return this.play();
      }
      case 'TEARDOWN': {
        if (!this.session) return this.reply(454, cseq);
        this.reply(200, cseq);
        this.inst.log('rtsp-conn', { event: 'teardown', session: this.session });
        this.stop('teardown');
        this.session = null;
        this.playing = false;
        return this.sock.end();
      }
      default:
        return this.reply(405, cseq);
    }
  }

  async clip() {
    if (this.knobs.baseline) return baselineClip(this.knobs.baseline);
    const [w, h] = this.knobs.size.split('x').map(Number);
    return this.server.clip(w, h, this.knobs.fps);
  }

  async sdp() {
    const k = this.knobs;
    const clip = await this.clip();
    const units = annexbUnits(clip.config);
    const sprop = units.map((u) => u.toString('base64')).join(',');
    const lines = ['v=0', `o=- 0 0 IN IP4 ${this.server.host}`, 's=desktop', 't=0 0', 'a=control:*'];
    if (!k.noVideo) {
      lines.push('m=video 0 RTP/AVP 96', 'c=IN IP4 0.0.0.0', 'a=rtpmap:96 H264/90000',
        `a=fmtp:96 packetization-mode=1;profile-level-id=42e01f;sprop-parameter-sets=${sprop}`);
      if (k.frameSize) lines.push(`a=framesize:96 ${k.frameSize}`);
      lines.push('a=control:stream=0');
    }
    if (!k.noLgcmd) lines.push('m=lgcmd 0 RTP/AVP 97', 'a=rtpmap:97 lgcmd/1000', 'a=control:stream=1');
    return lines.join('\r\n') + '\r\n';
  }

  async play() {
    this.playing = true;
    this.needKey = true;
    this.frameIndex = 0;
    if (this.timer) return;
    const clip = await this.clip();
    const k = this.knobs;
    this.timer = setInterval(() => this.tick(clip), Math.round(1000 / k.fps));
  }

  tick(clip) {
    const k = this.knobs;
    if (!this.playing || this.sock.destroyed) return;
    if (k.stallAfterFrames && this.sent.frames >= k.stallAfterFrames) return;
    if (this.sock.writableLength > 8 << 20) return; // a slow reader: skip until it drains
    if (k.dropAfterFrames && this.sent.frames >= k.dropAfterFrames) {
      this.stop('dropped');
      return this.sock.destroy();
    }
    const frame = clip.frames[this.frameIndex];
    this.frameIndex = (this.frameIndex + 1) % clip.frames.length;
    let units = annexbUnits(frame.data).filter((u) => (u[0] & 0x1f) !== 9);
    if (this.needKey) units = [...annexbUnits(clip.config), ...units];
    this.needKey = false;
    if (k.malformed) {
      for (const p of brokenRtpPackets(this.timestamp)) this.write(interleaved(0, p));
      for (const p of malformedPayloads()) this.rtp(p, false);
    }
    if (this.sent.frames === 2) this.oneOffFaults(k);
    const payloads = accessUnitPayloads(units, { mtu: k.mtu });
    payloads.forEach((p, i) => this.rtp(p, !k.lostMarkers && i === payloads.length - 1));
    this.sent.frames++;
    this.inst.log('rtsp-media', { frame: this.sent.frames, units: units.map((u) => crypto.createHash('sha1').update(u).digest('hex').slice(0, 16)) });
    if (this.sent.frames % k.fps === 1) {
      this.write(interleaved(1, senderReport({ ssrc: this.ssrc, timestamp: this.timestamp, packets: this.sent.packets, octets: this.sent.octets })));
    }
    if (k.chaff) {
      this.write(interleaved(2, Buffer.from('lgcmd chaff')));
      this.write(interleaved(3, Buffer.from('lgcmd rtcp chaff')));
    }
    if (k.textBetweenFrames) this.write(Buffer.from('RTSP/1.0 200 OK\r\nCSeq: 92\r\n\r\n'));
    this.timestamp = (this.timestamp + Math.round(90000 / k.fps)) >>> 0;
  }

  // The unit-limit faults, sent once under the coming unit's timestamp and never marked.
  oneOffFaults(k) {
    if (k.unmarkedBurst) {
      for (let i = 0; i < k.unmarkedBurst; i++) this.rtp(Buffer.from([0x0c, i & 0xff]), false);
      this.inst.log('rtsp-media', { burst: k.unmarkedBurst });
    }
    if (k.endlessFuA) {
      const room = Math.max(1, k.mtu - 2);
      const chunk = Buffer.alloc(room, 0x5a);
      for (let sent = 0; sent < k.endlessFuA; sent += room) {
        this.rtp(Buffer.concat([Buffer.from([(0x41 & 0xe0) | 28, sent === 0 ? 0x81 : 0x01]), chunk]), false);
      }
      this.inst.log('rtsp-media', { endlessFuA: k.endlessFuA });
    }
  }

  rtp(payload, marker) {
    const packet = Buffer.concat([rtpHeader({ seq: this.seq, timestamp: this.timestamp, ssrc: this.ssrc, marker }), payload]);
    this.seq = (this.seq + 1) & 0xffff;
    this.sent.packets++;
    this.sent.octets += payload.length;
    this.write(interleaved(0, packet));
  }
}

// Payloads that carry nothing a reader may keep (reserved types, truncated aggregates, fragments without a start).
function malformedPayloads() {
  return [
    Buffer.from([0, 1, 2]), // NAL type 0
    Buffer.from([25, 1, 2]), // reserved types
    Buffer.from([30, 1, 2]),
    Buffer.from([24, 0x00, 0xff, 0x65]), // STAP-A whose entry runs past the payload
    Buffer.from([28, 0x45, 0xaa, 0xbb]), // FU-A end without a start
    Buffer.from([28, 0x05, 0xaa]), // FU-A middle without a start
    Buffer.from([28]), // FU-A of one byte
  ];
}

// Packets whose RTP header a reader must reject, sent raw on channel 0.
export function brokenRtpPackets(timestamp) {
  const ok = rtpHeader({ seq: 0, timestamp, ssrc: 1 });
  const v1 = Buffer.from(ok);
  v1[0] = 0x40;
  const csrc = Buffer.concat([Buffer.from(ok), Buffer.from([0x65])]);
  csrc[0] = 0x8f; // 15 CSRC entries that are not there
  const ext = Buffer.concat([Buffer.from(ok), Buffer.from([0, 0, 0xff, 0xff])]);
  ext[0] = 0x90; // an extension longer than the packet
  const pad = Buffer.concat([Buffer.from(ok), Buffer.from([0x65, 0x02])]);
  pad[0] = 0xa0; // all of the payload is padding
  return [Buffer.from([0x80, 0x60, 0, 0]), v1, csrc, ext, pad, Buffer.from(ok) /* empty payload */];
}

export class RtspServer {
  constructor(inst, host, port) {
    this.inst = inst;
    this.host = host;
    this.port = port;
    this.connections = new Set();
    this.server = net.createServer((sock) => {
      new RtspConnection(this, sock); // eslint-disable-line no-new
      this.connections.add(sock);
      sock.on('close', () => this.connections.delete(sock));
    });
  }

  clip(width, height, fps) {
    const key = `${width}x${height}@${fps}`;
    if (!this.inst.sim.rtspClips) this.inst.sim.rtspClips = new Map();
    const clips = this.inst.sim.rtspClips;
    if (!clips.has(key)) clips.set(key, media.video(this.inst.sim.cacheDir, width, height, fps));
    return clips.get(key);
  }

  async start() {
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen({ host: this.host, port: this.port, exclusive: true }, resolve);
    });
    this.server.on('error', () => {});
    return this;
  }

  closeAllConnections() {
    for (const s of this.connections) s.destroy();
  }

  close() {
    this.server.close();
  }
}
