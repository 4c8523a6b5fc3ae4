// Test media for the fake screen server: an H.264 or H.265 elementary stream of a moving test pattern
// with a running time stamp, and an Opus tone, made once by ffmpeg into a cache shared by every instance.
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';

const SECONDS = 4;
const BIT_RATE = '2500k';
// A maker refreshes its lock every second while it works, so a lock left unrefreshed this long belongs to a maker
// that was killed (a test's simulator stopped mid-encode): the next one takes over instead of waiting.
const LOCK_REFRESH_MS = 1000;
const LOCK_STALE_MS = 10000;
const WAIT_MS = 120000;

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Produces `file` with `await make(tmp)` unless it exists; a lock directory keeps concurrent makers of
// the same file from working twice, and the rename makes the file appear complete or not at all.
async function cached(file, make) {
  const deadline = Date.now() + WAIT_MS;
  const lock = file + '.lock';
  while (!fs.existsSync(file)) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${file}`);
    try {
      fs.mkdirSync(lock);
    } catch {
      try {
        if (Date.now() - fs.statSync(lock).mtimeMs > LOCK_STALE_MS) fs.rmSync(lock, { recursive: true, force: true });
      } catch {}
      await sleep(100);
      continue;
    }
    const refresh = setInterval(() => {
      const now = new Date();
      try { fs.utimesSync(lock, now, now); } catch {}
    }, LOCK_REFRESH_MS);
    try {
      if (!fs.existsSync(file)) {
        const tmp = `${file}.${process.pid}.tmp`;
        try {
          await make(tmp);
          fs.renameSync(tmp, file);
        } finally {
          fs.rmSync(tmp, { force: true });
        }
      }
    } finally {
      clearInterval(refresh);
      fs.rmSync(lock, { recursive: true, force: true });
    }
  }
  return fs.readFileSync(file);
}

// Runs ffmpeg without holding up the caller's event loop: the screen host serves every stream of a simulator
// while one of them waits for its clip.
function ffmpeg(args) {
  return new Promise((resolve, reject) => {
    const p = spawn('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    p.stderr.on('data', (d) => (err += d));
    p.on('error', (e) => reject(new Error(`ffmpeg failed: ${e}`)));
    p.on('close', (code) => (code === 0 ? resolve() : reject(new Error(`ffmpeg failed: ${err || `exit ${code}`}`))));
  });
}

// Splits an Annex-B stream into NAL units (each kept with its start code).
export function splitNals(buf) {
  const starts = [];
  for (let i = 0; i + 3 <= buf.length; i++) {
    if (buf[i] === 0 && buf[i + 1] === 0 && buf[i + 2] === 1) {
      const s = i > 0 && buf[i - 1] === 0 ? i - 1 : i;
      starts.push({ s, hdr: i + 3 });
      i += 2;
    }
  }
  return starts.map((st, k) => {
    const end = k + 1 < starts.length ? starts[k + 1].s : buf.length;
    return { type: buf[st.hdr] & 0x1f, type265: (buf[st.hdr] >> 1) & 0x3f, data: buf.subarray(st.s, end) };
  });
}

// How each codec's NAL units read: where the type is, which types are parameter sets, the access unit
// delimiter, slices and key pictures, and how long the NAL header is.
const H264 = { type: (n) => n.type, params: [7, 8], aud: 9, slice: (t) => t === 1 || t === 5, key: (t) => t === 5, header: 1 };
const H265 = { type: (n) => n.type265, params: [32, 33, 34], aud: 35, slice: (t) => t <= 31, key: (t) => t >= 16 && t <= 23, header: 2 };

// Groups NAL units into { config, frames: [{ data, key }] }: the parameter sets before the first
// picture go to the config packet (later ones are dropped: the config is sent before every key
// frame); a picture starts at a slice whose first bit after the NAL header is set (H.264
// first_mb_in_slice 0, H.265 first_slice_segment_in_pic_flag) and takes the SEI that precede it.
// Each unit keeps the byte ranges of the stream it was made of, so that a split can be stored as an index.
function accessUnits(buf, codec) {
  const config = [];
  const frames = [];
  let cur = [];
  let hasSlice = false;
  let key = false;
  const range = (n) => [n.data.byteOffset - buf.byteOffset, n.data.byteOffset - buf.byteOffset + n.data.length];
  const flush = () => {
    if (hasSlice) frames.push({ ranges: cur, key });
    cur = [];
    hasSlice = false;
    key = false;
  };
  for (const n of splitNals(buf)) {
    const t = codec.type(n);
    if (codec.params.includes(t)) {
      if (!frames.length && !hasSlice) config.push(range(n));
      continue;
    }
    if (t === codec.aud) continue; // access unit delimiters carry nothing the console needs
    if (codec.slice(t)) {
      const at = n.data.indexOf(1) + 1 + codec.header; // the byte after the NAL header
      if (hasSlice && n.data[at] & 0x80) flush();
      hasSlice = true;
      key = key || codec.key(t);
    } else if (hasSlice) {
      flush();
    }
    cur.push(range(n));
  }
  flush();
  return { length: buf.length, config, frames };
}

function unitsFromIndex(buf, index) {
  const join = (ranges) => Buffer.concat(ranges.map(([s, e]) => buf.subarray(s, e)));
  return { config: join(index.config), frames: index.frames.map((f) => ({ data: join(f.ranges), key: f.key })) };
}

const unitsOf = (buf, codec) => unitsFromIndex(buf, accessUnits(buf, codec));

export const h264Packets = (buf) => unitsOf(buf, H264);
export const h265Packets = (buf) => unitsOf(buf, H265);

export const VIDEO_CODECS = ['h264', 'h265'];

function encoderArgs(codec, fps) {
  const gop = String(fps * 2);
  const rate = ['-b:v', BIT_RATE, '-maxrate', BIT_RATE, '-bufsize', '1M'];
  if (codec === 'h265') {
    // Key frames are IDR (closed GOP) and every one carries its parameter sets, as a phone's encoder sends.
    return ['-c:v', 'libx265', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', gop, '-bf', '0', ...rate,
      '-x265-params', `log-level=error:keyint=${gop}:min-keyint=${gop}:scenecut=0:open-gop=0:repeat-headers=1`,
      '-f', 'hevc'];
  }
  return ['-c:v', 'libx264', '-preset', 'ultrafast', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p',
    '-g', gop, '-bf', '0', ...rate, '-f', 'h264'];
}

export async function video(cacheDir, width, height, fps, codec = 'h264') {
  if (!VIDEO_CODECS.includes(codec)) throw new Error(`unknown video codec ${codec}`);
  const file = path.join(cacheDir, `testsrc-v2-${width}x${height}-${fps}.${codec}`);
  const buf = await cached(file, (tmp) => ffmpeg([
    // Light noise keeps the bit rate near a real screen's instead of a static pattern's.
    '-f', 'lavfi', '-i', `testsrc=size=${width}x${height}:rate=${fps},noise=alls=8:allf=t`,
    '-frames:v', String(fps * SECONDS), ...encoderArgs(codec, fps), tmp,
  ]));
  // Splitting scans every byte, which a freshly started server would do before its first packet: the split is
  // kept beside the stream, made once by whoever needs it first.
  const indexFile = `${file}.units.json`;
  try {
    const index = JSON.parse(fs.readFileSync(indexFile, 'utf8'));
    if (index.length === buf.length) return unitsFromIndex(buf, index);
  } catch {}
  const index = accessUnits(buf, codec === 'h265' ? H265 : H264);
  const tmp = `${indexFile}.${process.pid}.tmp`;
  try {
    fs.writeFileSync(tmp, JSON.stringify(index));
    fs.renameSync(tmp, indexFile);
  } catch {
    try { fs.rmSync(tmp, { force: true }); } catch {}
  }
  return unitsFromIndex(buf, index);
}

// Ogg pages -> packets; the first Opus packet is the identification header, the second the tags.
export function oggPackets(buf) {
  const packets = [];
  let cur = [];
  let off = 0;
  while (off + 27 <= buf.length && buf.toString('latin1', off, off + 4) === 'OggS') {
    const nsegs = buf[off + 26];
    const table = buf.subarray(off + 27, off + 27 + nsegs);
    let p = off + 27 + nsegs;
    for (const len of table) {
      cur.push(buf.subarray(p, p + len));
      p += len;
      if (len < 255) {
        packets.push(Buffer.concat(cur));
        cur = [];
      }
    }
    off = p;
  }
  return packets;
}

export async function audio(cacheDir) {
  const file = path.join(cacheDir, 'tone-opus-48k.ogg');
  const buf = await cached(file, (tmp) => ffmpeg([
    '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${SECONDS}`,
    '-ac', '2', '-c:a', 'libopus', '-b:a', '64k', '-frame_duration', '20', '-f', 'ogg', tmp,
  ]));
  const packets = oggPackets(buf);
  return { config: packets[0], packets: packets.slice(2), periodMs: 20 };
}

// The size the server streams at: the longer side limited to maxSize, both sides multiples of 8.
export function streamSize(width, height, maxSize) {
  let w = width;
  let h = height;
  if (maxSize > 0 && Math.max(w, h) > maxSize) {
    if (w >= h) {
      h = Math.round((h * maxSize) / w);
      w = maxSize;
    } else {
      w = Math.round((w * maxSize) / h);
      h = maxSize;
    }
  }
  return { width: w & ~7, height: h & ~7 };
}

// Screenshots for the instance API's snap route: a few JPEG frames of the moving test pattern at one screen
// size, taken at different moments so that successive pictures differ.
export const SNAP_FRAMES = 3;

export async function snapshots(cacheDir, width, height) {
  const out = [];
  for (let i = 0; i < SNAP_FRAMES; i++) {
    const file = path.join(cacheDir, `snap-v1-${width}x${height}-${i}.jpg`);
    out.push(await cached(file, (tmp) => ffmpeg([
      '-f', 'lavfi', '-i', `testsrc=size=${width}x${height}:rate=10`,
      '-ss', String(i * 0.7), '-frames:v', '1', '-q:v', '5', '-f', 'mjpeg', tmp,
    ])));
  }
  return out;
}
