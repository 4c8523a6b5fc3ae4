// The page side of the decoding test: recorded Annex-B streams fed access unit by access unit to the viewer's
// video decoder, as the relay would hand them over.
import { MAX_DECODE_QUEUE, StreamVideoDecoder, probeChunkForm, type ChunkForm } from '../../../ui/src/components/stream/media/StreamVideoDecoder';
import { findNalUnits, isSlice, type VideoCodec } from '../../../ui/src/components/stream/media/nal';

function accessUnits(bytes: Uint8Array, codec: VideoCodec): Uint8Array[] {
  const out: Uint8Array[] = [];
  let pending: Uint8Array[] = [];
  for (const u of findNalUnits(bytes, codec)) {
    const unit = bytes.subarray(u.start, u.end);
    if (!isSlice(codec, u.type)) {
      pending.push(unit);
      continue;
    }
    const au = new Uint8Array(pending.reduce((n, p) => n + p.length, unit.length));
    let at = 0;
    for (const p of [...pending, unit]) {
      au.set(p, at);
      at += p.length;
    }
    out.push(au);
    pending = [];
  }
  return out;
}

// A stream that goes away and starts again while the viewer stays: `restartAt` units, a switch with some of the
// old stream's units still arriving, a pause, then the stream from its start. Counts the first-frame hooks.
async function decode(b64: string, codec: VideoCodec, form?: ChunkForm, restartAt = 0) {
  const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  const used = form ?? (await probeChunkForm());
  const canvas = document.createElement('canvas');
  canvas.style.width = '180px';
  document.body.appendChild(canvas);
  const errors: string[] = [];
  let first: number[] | null = null;
  let painted = 0;
  let hooks = 0;
  const decoder = new StreamVideoDecoder(
    canvas,
    {
      onFirstFrame: (w, h) => {
        first = [w, h];
        hooks += 1;
      },
      onError: (t) => errors.push(t),
      onNeedKeyframe: () => {},
    },
    used,
  );
  decoder.setMeta({ codec });
  const draw = (decoder as unknown as { draw: (f: VideoFrame) => void }).draw.bind(decoder);
  (decoder as unknown as { draw: (f: VideoFrame) => void }).draw = (f) => {
    painted += 1;
    draw(f);
  };
  const units = accessUnits(bytes, codec);
  let hooksBeforeRestart = 0;
  let paintedBeforeRestart = 0;
  const inner = decoder as unknown as { decoder: VideoDecoder | null; paintedFrames: number; unshownFrames: number; decodedFrames: number };
  const until = async (what: string, ready: () => boolean, ms = 60000) => {
    const end = performance.now() + ms;
    while (!ready()) {
      if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 10));
    }
  };
  const feed = async (list: Uint8Array[]) => {
    for (const au of list) {
      // A busy machine decodes slower than the stream's pace: the next unit waits for room in the decoder's queue,
      // so that the viewer's backlog drop (a behaviour of its own, tested elsewhere) does not thin the pictures here.
      await until('room in the decode queue', () => (inner.decoder?.decodeQueueSize ?? 0) < MAX_DECODE_QUEUE);
      decoder.handleFrame(au);
      // Paced like a 30 fps stream.
      await new Promise((r) => setTimeout(r, 33));
    }
  };
  // Every unit handed over is decoded and every decoded picture painted.
  const settle = async () => {
    await inner.decoder?.flush().catch(() => {});
    await until('the last paints', () => inner.paintedFrames + inner.unshownFrames >= inner.decodedFrames);
  };
  if (restartAt > 0) {
    await feed(units.slice(0, restartAt));
    decoder.beginSwitch();
    for (const au of units.slice(restartAt, restartAt + 3)) decoder.handleFrame(au); // late units of the old stream
    await new Promise((r) => setTimeout(r, 1000));
    hooksBeforeRestart = hooks;
    paintedBeforeRestart = painted;
  }
  await feed(units);
  await settle();
  const px = canvas.width > 0 ? Array.from(canvas.getContext('2d')!.getImageData(0, 0, canvas.width, canvas.height).data) : [];
  const mean = [0, 1, 2].map((c) => {
    let sum = 0;
    let n = 0;
    for (let i = c; i < px.length; i += 4 * 7) {
      sum += px[i];
      n += 1;
    }
    return n ? Math.round(sum / n) : 0;
  });
  decoder.destroy();
  canvas.remove();
  return { form: used, painted, first, errors: errors.slice(0, 3), mean, dropped: decoder.dropped, hooks, hooksBeforeRestart, paintedBeforeRestart };
}

(window as unknown as { decodeRecorded: typeof decode }).decodeRecorded = decode;
