// Fake scrcpy screen server 4.1, run by the simulator's screen host (sim/lib/screen_host.mjs, one process for
// every server) for a fake app_process that has bound or connected the server's sockets and carries their
// bytes. It streams real H.264 or H.265 (and Opus) test media paced at the requested frame rate, and decodes
// and logs every control message it receives.
//
// Stock build, per connection set (video, then audio when asked, then control):
//   forward mode: one dummy byte on the video socket as soon as it is accepted
//   video: device name (64, NUL-padded) | codec id "h264" or "h265" | packets
//   audio: codec id "opus" | packets
// Shared build (shared=true), any number of clients on scrcpy_<scid>, _ctrl and _audio:
//   video: 97-byte "Y41S" session header | packets (config and key frame first)
//
// Packet header (12 bytes, big-endian):
//   0   u64  bit 63 session packet, bit 62 config, bit 61 key frame, low bits PTS in µs
//   8   u32  payload length
// A session packet has no payload: byte 3 bit 0 = resized, bytes 4..7 width, bytes 8..11 height.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import * as media from './media.mjs';
import { decodeControl } from './control_msg.mjs';

const FLAG_SESSION = 1n << 63n;
const FLAG_CONFIG = 1n << 62n;
const FLAG_KEY = 1n << 61n;
const MAX_VIDEO_PAYLOAD = 0x1000000;
// A client this far behind waits; frames are not dropped, which would break decoding.
const BACKLOG_LIMIT = 4 * 1024 * 1024;

// Ends a server's start where a process would have exited.
class ServerExit extends Error {}

// io: { pid, state, cache (host directories of /sim-state and /sim-cache), media (the clip loaders, default
//       media.mjs), argv (app_process's), jarShared, connected: {role: socket},
//       listen(role, onConnection) -> {close()}, exit(code, stderrText) }
// Returns { stop() }, which ends the server as its process's death would.
export function runScreenServer(io) {
  let exited = false;
  const onExit = [];
  // The server's end: what a process exit did (timers, its command socket, every socket it held) and the
  // status for its app_process.
  function exit(code, stderr = '') {
    if (exited) return;
    exited = true;
    for (const f of onExit) {
      try { f(); } catch {}
    }
    io.exit(code, stderr);
  }

  try {
    start();
  } catch (e) {
    if (!(e instanceof ServerExit)) exit(1, `[server] ERROR: ${e.message}\n`);
  }
  return { stop: () => exit(0) };

  function start() {
    function log(kind, fields) {
      try {
        fs.appendFileSync(path.join(io.state, 'log.jsonl'), JSON.stringify({ t: Date.now(), kind, pid: io.pid, ...fields }) + '\n');
      } catch {}
    }

    function readKnobs() {
      try { return JSON.parse(fs.readFileSync(path.join(io.state, 'knobs.json'), 'utf8')); } catch { return {}; }
    }

    function fail(msg) {
      log('server-error', { error: msg });
      exit(1, `[server] ERROR: ${msg}\n`);
      throw new ServerExit();
    }

    // ---- options ---------------------------------------------------------------------------------

    const argv = io.argv;
    const classAt = argv.indexOf('com.genymobile.scrcpy.Server');
    const version = argv[classAt + 1];
    if (version !== '4.1') fail(`The server version (4.1) does not match the client (${version})`);
    const opts = {};
    for (const a of argv.slice(classAt + 2)) {
      const eq = a.indexOf('=');
      if (eq < 0) fail(`Invalid key=value pair: "${a}"`);
      opts[a.slice(0, eq)] = a.slice(eq + 1);
    }
    let knobs = readKnobs();
    const jarSaysShared = io.jarShared;
    const sharedBuild = knobs.serverBuild === 'shared' || jarSaysShared;
    const SHARED_ONLY = ['shared', 'keep_resident', 'shared_idle_timeout'];
    // The options a 4.1 server understands; like the real one, it refuses to start on any other key.
    const KNOWN_OPTIONS = [
      'scid', 'log_level', 'video', 'audio', 'control', 'video_codec', 'audio_codec', 'video_source', 'audio_source',
      'audio_dup', 'max_size', 'video_bit_rate', 'audio_bit_rate', 'max_fps', 'angle', 'tunnel_forward', 'crop',
      'display_id', 'show_touches', 'stay_awake', 'video_codec_options', 'audio_codec_options', 'video_encoder',
      'audio_encoder', 'power_off_on_close', 'clipboard_autosync', 'downsize_on_error', 'cleanup', 'power_on',
      'list_encoders', 'list_displays', 'list_cameras', 'list_camera_sizes', 'list_apps', 'camera_id', 'camera_size',
      'camera_facing', 'camera_ar', 'camera_fps', 'camera_high_speed', 'new_display', 'vd_destroy_content',
      'vd_system_decorations', 'capture_orientation', 'display_ime_policy', 'send_device_meta', 'send_frame_meta',
      'send_dummy_byte', 'send_codec_meta', 'raw_stream',
    ];
    for (const k of Object.keys(opts)) {
      if (SHARED_ONLY.includes(k) ? !sharedBuild : !KNOWN_OPTIONS.includes(k)) fail(`Unknown server option: ${k}`);
    }
    const shared = opts.shared === 'true';
    const keepResident = opts.keep_resident === 'true';
    const idleTimeoutMs = Number(opts.shared_idle_timeout || 30000);
    const wantAudio = (opts.audio ?? 'true') === 'true';
    // The knob `videoCodec` plays a device whose encoder gives H.265 whatever the client asked for.
    const videoCodec = knobs.videoCodec || opts.video_codec || 'h264';
    if (!media.VIDEO_CODECS.includes(videoCodec)) fail(`Unsupported video codec: ${videoCodec}`);
    if (wantAudio && (opts.audio_codec ?? 'opus') !== 'opus') fail(`Unsupported audio codec: ${opts.audio_codec}`);

    const params = {
      maxSize: Number(opts.max_size || 0),
      maxFps: Number(opts.max_fps || 0),
      bitRate: Number(opts.video_bit_rate || 8000000),
    };

    function deviceName() {
      try { return fs.readFileSync(path.join(io.state, 'props/ro.product.model'), 'utf8').trim(); } catch { return 'SimPhone'; }
    }

    function physicalSize() {
      const [w, h] = String(knobs.screen || '720x1280').split('x').map(Number);
      return { w, h };
    }

    function fpsOf(p) {
      return Math.min(60, Math.max(1, p.maxFps || 60));
    }

    async function currentMedia() {
      const { w, h } = physicalSize();
      const size = media.streamSize(w, h, params.maxSize);
      const fps = fpsOf(params);
      const m = await (io.media || media).video(io.cache, size.width, size.height, fps, videoCodec);
      return { ...m, ...size, fps, codec: videoCodec };
    }

    // ---- packets ---------------------------------------------------------------------------------

    function header(flags, pts, len) {
      const b = Buffer.alloc(12);
      b.writeBigUInt64BE(flags | BigInt(pts));
      b.writeUInt32BE(len >>> 0, 8);
      return b;
    }

    function sessionPacket(width, height, resized) {
      const b = Buffer.alloc(12);
      b[0] = 0x80;
      b[3] = resized ? 1 : 0;
      b.writeUInt32BE(width, 4);
      b.writeUInt32BE(height, 8);
      return b;
    }

    function nameField() {
      const b = Buffer.alloc(64);
      Buffer.from(deviceName()).copy(b, 0, 0, 63);
      return b;
    }

    // The knob `sharedHeader` ({lead, codec, magic, version, audio}) makes the header lie, as a server of another
    // build or protocol would.
    function sharedHeader(m) {
      const o = knobs.sharedHeader || {};
      const b = Buffer.alloc(97);
      b[0] = o.lead ?? 0;
      nameField().copy(b, 1);
      b.write(o.codec ?? m.codec, 65, 4, 'latin1');
      b.write(o.magic ?? 'Y41S', 69, 4, 'latin1');
      b.writeUInt16BE(o.version ?? 1, 73);
      b.writeUInt16BE((o.audio ?? (wantAudio && knobs.audioDisable == null)) ? 1 : 0, 75);
      b.writeUInt32BE(params.maxSize >>> 0, 77);
      b.writeUInt32BE(params.maxFps >>> 0, 81);
      b.writeUInt32BE(params.bitRate >>> 0, 85);
      b.writeUInt32BE(m.width, 89);
      b.writeUInt32BE(m.height, 93);
      return b;
    }

    let packetsSent = 0;
    const videoSenders = new Set();

    // Paces one client's video: config, then frames from the first key frame, looping.
    class VideoSender {
      constructor(sock, m, { sessionFirst }) {
        this.sock = sock;
        this.m = m;
        this.idx = 0;
        this.pts = 0;
        this.stalled = false;
        this.needConfig = true;
        this.needSession = sessionFirst;
        this.resized = false;
        this.timer = null;
        videoSenders.add(this);
        sock.on('close', () => this.stop());
        this.t0 = Date.now();
        this.n = 0;
        this.tick();
      }

      reset(m) {
        if (m && (m.width !== this.m.width || m.height !== this.m.height)) {
          this.needSession = true;
          this.resized = true;
        }
        if (m) this.m = m;
        this.idx = 0;
        this.needConfig = true;
        this.t0 = Date.now();
        this.n = 0;
      }

      write(buf) {
        if (!this.sock.destroyed) this.sock.write(buf);
      }

      // A packet's header and its payload in one write call, the payload uncopied: frames are tens of kilobytes,
      // and a fresh buffer for each is pages this process faults in, many servers to a host.
      writePacket(head, payload) {
        if (this.sock.destroyed) return;
        this.sock.cork();
        this.sock.write(head);
        this.sock.write(payload);
        this.sock.uncork();
      }

      countPacket() {
        packetsSent++;
        if (knobs.exitAfter > 0 && packetsSent >= knobs.exitAfter) {
          log('server-exit', { reason: 'exitAfter', packets: packetsSent });
          exit(0);
        }
      }

      // A stall stops before the next packet, so that a stall after 1 packet sends the configuration alone.
      stalling() {
        if (!(knobs.stallAfter > 0 && packetsSent >= knobs.stallAfter)) return false;
        if (!this.stalled) log('server-stall', { packets: packetsSent });
        this.stalled = true;
        return true;
      }

      sendOne() {
        if (this.stalling()) return;
        if (knobs.oversizeAfter > 0 && packetsSent >= knobs.oversizeAfter) {
          if (!this.stalled) {
            this.write(header(0n, this.pts, MAX_VIDEO_PAYLOAD + 1));
            log('server-oversize', { packets: packetsSent });
          }
          this.stalled = true;
          return;
        }
        if (this.needSession) {
          this.write(sessionPacket(this.m.width, this.m.height, this.resized));
          this.needSession = false;
        }
        if (this.needConfig) {
          this.writePacket(header(FLAG_CONFIG, 0, this.m.config.length), this.m.config);
          this.needConfig = false;
          this.countPacket();
          if (this.stalling()) return;
        }
        const f = this.m.frames[this.idx];
        this.writePacket(header(f.key ? FLAG_KEY : 0n, this.pts, f.data.length), f.data);
        this.countPacket();
        this.idx = (this.idx + 1) % this.m.frames.length;
        this.pts += Math.round(1e6 / this.m.fps);
      }

      tick() {
        if (this.sock.destroyed) return;
        if (this.sock.writableLength < BACKLOG_LIMIT) this.sendOne();
        this.n++;
        const period = 1000 / this.m.fps;
        let next = this.t0 + this.n * period;
        // A source that fell behind skips the lost ticks, as a display does, instead of bursting.
        if (Date.now() - next > 2 * period) {
          this.t0 = Date.now();
          this.n = 0;
          next = this.t0;
        }
        this.timer = setTimeout(() => this.tick(), Math.max(0, next - Date.now()));
      }

      stop() {
        clearTimeout(this.timer);
        videoSenders.delete(this);
      }
    }

    // A disable code sent in place of a codec id: 0 "stream disabled", 1 "configuration error".
    function disableCode(code) {
      const b = Buffer.alloc(4);
      b.writeUInt32BE(code >>> 0);
      return b;
    }

    async function startAudio(sock, { withCodecId }) {
      if (knobs.audioDisable != null) {
        // No audio capture on this device (0), or the encoder failed (1).
        sock.end(disableCode(knobs.audioDisable));
        return;
      }
      const a = await (io.media || media).audio(io.cache);
      if (withCodecId) sock.write('opus');
      sock.write(Buffer.concat([header(FLAG_CONFIG, 0, a.config.length), a.config]));
      let i = 0;
      let pts = 0;
      let t0 = Date.now();
      let n = 0;
      let timer;
      const tick = () => {
        if (sock.destroyed) return;
        if (sock.writableLength < BACKLOG_LIMIT) {
          const p = a.packets[i];
          sock.write(Buffer.concat([header(0n, pts, p.length), p]));
          i = (i + 1) % a.packets.length;
          pts += a.periodMs * 1000;
        }
        n++;
        if (Date.now() - (t0 + n * a.periodMs) > 2 * a.periodMs) {
          t0 = Date.now();
          n = 0;
        }
        timer = setTimeout(tick, Math.max(0, t0 + n * a.periodMs - Date.now()));
      };
      sock.on('close', () => clearTimeout(timer));
      tick();
    }

    // ---- control ---------------------------------------------------------------------------------

    let clipboard = '';
    const controlSockets = new Set();
    let connSeq = 0;

    function deviceClipboard(text) {
      const t = Buffer.from(text);
      const b = Buffer.alloc(5);
      b[0] = 0;
      b.writeUInt32BE(t.length, 1);
      return Buffer.concat([b, t]);
    }

    async function apply(msg, sock, onReset) {
      if (msg.type === 8) {
        sock.write(deviceClipboard(clipboard));
      } else if (msg.type === 9) {
        clipboard = msg.text;
        if (msg.sequence !== '0') {
          const ack = Buffer.alloc(9);
          ack[0] = 1;
          ack.writeBigUInt64BE(BigInt(msg.sequence), 1);
          sock.write(ack);
        }
      } else if (msg.type === 17 || msg.type === 23) {
        await onReset();
      } else if (msg.type === 26) {
        params.maxSize = msg.maxSize;
        params.maxFps = msg.maxFps;
        params.bitRate = msg.videoBitRate;
      }
    }

    function serveControl(sock, onReset) {
      const conn = ++connSeq;
      controlSockets.add(sock);
      sock.on('close', () => controlSockets.delete(sock));
      sock.on('error', () => {});
      let buf = Buffer.alloc(0);
      let chain = Promise.resolve();
      sock.on('data', (d) => {
        buf = buf.length ? Buffer.concat([buf, d]) : d;
        for (;;) {
          const r = decodeControl(buf, sharedBuild);
          if (r.error !== undefined) {
            log('control', { conn, type: r.error, name: 'unknown', error: `unknown control message type ${r.error}` });
            buf = Buffer.alloc(0);
            sock.destroy();
            return;
          }
          if (!r.used) break;
          const raw = buf.subarray(0, r.used).toString('hex');
          buf = buf.subarray(r.used);
          log('control', { conn, ...r.msg, raw });
          const msg = r.msg;
          chain = chain.then(() => apply(msg, sock, onReset)).catch(() => {});
        }
      });
    }

    // ---- command socket for the simulator ---------------------------------------------------------

    function openCommandSocket() {
      const dir = path.join(io.state, 'servers');
      fs.mkdirSync(dir, { recursive: true });
      const p = path.join(dir, `${io.pid}.sock`);
      try { fs.unlinkSync(p); } catch {}
      const srv = net.createServer((s) => {
        let text = '';
        s.on('data', (d) => (text += d));
        s.on('end', () => {
          try {
            const cmd = JSON.parse(text);
            if (cmd.op === 'clipboard') {
              clipboard = cmd.text;
              for (const c of controlSockets) c.write(deviceClipboard(cmd.text));
              log('device-message', { name: 'clipboard', text: cmd.text, sockets: controlSockets.size });
            }
          } catch {}
          s.end();
        });
        s.on('error', () => {});
      });
      srv.on('error', () => {});
      srv.listen(p);
      srv.unref();
      onExit.push(() => {
        srv.close();
        try { fs.unlinkSync(p); } catch {}
      });
    }

    // Knob changes reach a running server within a fraction of a second.
    const knobTimer = setInterval(() => {
      knobs = readKnobs();
      if (knobs.exitNow) {
        log('server-exit', { reason: 'exitNow' });
        exit(0);
      }
    }, 250);
    knobTimer.unref();
    onExit.push(() => clearInterval(knobTimer));

    // ---- modes -----------------------------------------------------------------------------------


    async function runStock() {
      const forward = opts.tunnel_forward === 'true';
      const wantControl = (opts.control ?? 'true') === 'true';
      let video;
      let audioSock = null;
      let control = null;
      if (forward) {
        const order = ['video', ...(wantAudio ? ['audio'] : []), ...(wantControl ? ['control'] : [])];
        const got = await new Promise((resolve) => {
          const socks = [];
          const srv = io.listen('all', (s) => {
            s.on('error', () => {});
            // The dummy byte lets the client tell a real connection from adb's placeholder.
            if (!socks.length) s.write(Buffer.from([0]));
            socks.push(s);
            if (socks.length === order.length) {
              srv.close();
              resolve(socks);
            }
          });
        });
        video = got[0];
        if (wantAudio) audioSock = got[1];
        if (wantControl) control = got[got.length - 1];
      } else {
        for (const [role, s] of Object.entries(io.connected)) {
          s.on('error', () => {});
          if (role === 'video') video = s;
          else if (role === 'audio') audioSock = s;
          else control = s;
        }
      }
      log('server-connected', { mode: forward ? 'forward' : 'reverse', audio: !!audioSock, control: !!control });
      video.on('close', () => {
        log('server-exit', { reason: 'video socket closed' });
        exit(0);
      });
      if (knobs.noHeader) return;
      const m = await currentMedia();
      if (exited) return;
      video.write(nameField());
      if (knobs.videoDisable != null) {
        // The encoder could not be set up: a disable code in place of the codec id, and the stream ends.
        video.end(disableCode(knobs.videoDisable));
        return;
      }
      video.write(m.codec);
      const sender = new VideoSender(video, m, { sessionFirst: true });
      if (audioSock) startAudio(audioSock, { withCodecId: true });
      if (control) {
        serveControl(control, async () => {
          sender.reset(await currentMedia());
        });
      }
    }

    async function runShared() {
      let clients = 0;
      let idleTimer = null;
      const armIdle = () => {
        clearTimeout(idleTimer);
        if (keepResident || clients > 0) return;
        idleTimer = setTimeout(() => {
          log('server-exit', { reason: 'shared idle timeout' });
          exit(0);
        }, idleTimeoutMs);
      };
      const track = (s) => {
        clients++;
        clearTimeout(idleTimer);
        s.on('close', () => {
          clients--;
          armIdle();
        });
      };
      onExit.push(() => clearTimeout(idleTimer));
      let m = await currentMedia();
      if (exited) return;
      const resetAll = async () => {
        m = await currentMedia();
        for (const v of videoSenders) v.reset(m);
      };
      io.listen('video', (s) => {
        s.on('error', () => {});
        track(s);
        log('shared-client', { role: 'video', clients });
        if (knobs.noHeader) return;
        s.write(sharedHeader(m));
        videoSenders.add(new VideoSender(s, m, { sessionFirst: false }));
      });
      io.listen('control', (s) => {
        track(s);
        log('shared-client', { role: 'control', clients });
        serveControl(s, resetAll);
      });
      io.listen('audio', (s) => {
        s.on('error', () => {});
        track(s);
        log('shared-client', { role: 'audio', clients });
        if (wantAudio) startAudio(s, { withCodecId: true });
        else s.end();
      });
      armIdle();
    }

    log('server-start', { shared, sharedBuild, keepResident, options: opts, scid: opts.scid ?? null });
    openCommandSocket();
    (shared ? runShared() : runStock()).catch((e) => {
      if (e instanceof ServerExit) return;
      try { fail(e.message); } catch {}
    });
  }
}
