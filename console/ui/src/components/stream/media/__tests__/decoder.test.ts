import { describe, expect, it, vi } from 'vitest';
import { parseH264Sps } from '../h264Sps';
import { findNalUnits } from '../nal';
import { MAX_EARLY_PAYLOADS, SPS_PARSE_FAILED_TEXT, StreamVideoDecoder, type ChunkForm, type VideoEnv } from '../StreamVideoDecoder';
import { annexB, IDR, IDR_265, PPS_265, PPS_BASE, PPS_RGB, SLICE, SPS_265, SPS_BASE, SPS_RGB, TRAIL_265, VPS_265 } from './fixtures';

interface Chunk {
  type: string;
  timestamp: number;
  data: Uint8Array;
}

// A WebCodecs decoder stand-in that records what it was given; the queue depth is set by the test.
function fakeEnv() {
  const decoders: FakeDecoder[] = [];
  let now = 0;
  class FakeDecoder {
    state = 'unconfigured';
    decodeQueueSize = 0;
    config: VideoDecoderConfig | null = null;
    chunks: Chunk[] = [];
    constructor(readonly init: VideoDecoderInit) {
      decoders.push(this);
    }
    configure(c: VideoDecoderConfig) {
      this.config = c;
      this.state = 'configured';
    }
    decode(c: Chunk) {
      this.chunks.push(c);
    }
    close() {
      this.state = 'closed';
    }
  }
  class FakeChunk {
    type: string;
    timestamp: number;
    data: Uint8Array;
    constructor(i: { type: string; timestamp: number; data: Uint8Array }) {
      this.type = i.type;
      this.timestamp = i.timestamp;
      this.data = i.data;
    }
  }
  const env: VideoEnv = {
    VideoDecoder: FakeDecoder as unknown as typeof VideoDecoder,
    EncodedVideoChunk: FakeChunk as unknown as typeof EncodedVideoChunk,
    now: () => now,
    devicePixelRatio: () => 1,
  };
  return { env, decoders, advance: (ms: number) => (now += ms) };
}

function make(form: ChunkForm = 'annexb', canvas: HTMLCanvasElement | null = null) {
  const f = fakeEnv();
  const hooks = { onFirstFrame: vi.fn(), onError: vi.fn(), onNeedKeyframe: vi.fn() };
  const d = new StreamVideoDecoder(canvas, hooks, form, f.env);
  return { ...f, hooks, d, last: () => f.decoders[f.decoders.length - 1] };
}

// A canvas stand-in that takes any drawing, and the decoder's output of the chunk it was given.
const fakeCanvas = () => ({ clientWidth: 90, width: 0, height: 0, getContext: () => ({ drawImage: () => {} }) }) as unknown as HTMLCanvasElement;
const output = (decoder: { init: VideoDecoderInit }, chunk: Chunk) =>
  decoder.init.output({ displayWidth: 64, displayHeight: 48, timestamp: chunk.timestamp, close: () => {} } as unknown as VideoFrame);

// A 64x48 I420 frame stand-in whose planes come out through `copyTo` (the test settles the copy).
const planarFrame = (close: () => void, copyTo: () => Promise<unknown>) =>
  ({
    format: 'I420',
    codedWidth: 64,
    codedHeight: 48,
    displayWidth: 64,
    displayHeight: 48,
    timestamp: 0,
    allocationSize: () => 64 * 48 * 1.5,
    copyTo,
    close,
  }) as unknown as VideoFrame;

describe('video decoder', () => {
  it('configures from a configuration payload, keeps the parameter sets before each keyframe and feeds deltas', () => {
    const { d, last, hooks } = make();
    d.handleFrame(annexB(SPS_BASE, PPS_BASE));
    expect(last().config).toEqual({ codec: 'avc1.42C00D', optimizeForLatency: true });
    d.handleFrame(annexB(SLICE)); // no keyframe yet
    expect(last().chunks).toHaveLength(0);
    expect(hooks.onNeedKeyframe).toHaveBeenCalledTimes(1);
    d.handleFrame(annexB(IDR));
    d.handleFrame(annexB(SLICE));
    const [key, delta] = last().chunks;
    expect(key.type).toBe('key');
    expect(findNalUnits(key.data, 'h264').map((u) => u.type)).toEqual([7, 8, 5]);
    expect([delta.type, key.timestamp, Math.round(delta.timestamp)]).toEqual(['delta', 0, 33333]);
    expect(d.ready).toBe(true);
  });

  it('configures a fresh decoder from a keyframe that carries all its parameter sets, with the colour rewrite', () => {
    const { d, decoders, last } = make();
    d.handleFrame(annexB(SPS_RGB, PPS_RGB, IDR));
    expect(decoders).toHaveLength(1);
    expect(last().config?.codec).toBe('avc1.64000A');
    const key = last().chunks[0];
    const sps = findNalUnits(key.data, 'h264').find((u) => u.type === 7)!;
    expect(parseH264Sps(key.data.subarray(sps.header, sps.end))!.matrixCoefficients).toBe(1);
  });

  it('stays unconfigured when a keyframe lacks a parameter set, and drops deltas without asking', () => {
    const { d, decoders, hooks } = make();
    d.handleFrame(annexB(SPS_BASE, IDR));
    d.handleFrame(annexB(SLICE));
    expect(decoders).toHaveLength(0);
    expect(hooks.onNeedKeyframe).not.toHaveBeenCalled();
  });

  it('reports an SPS it cannot read', () => {
    const { d, hooks, decoders } = make();
    d.handleFrame(annexB(SPS_BASE.subarray(0, 3), PPS_BASE));
    expect(hooks.onError).toHaveBeenCalledWith(SPS_PARSE_FAILED_TEXT);
    expect(decoders).toHaveLength(0);
  });

  it('drops a delta once more than 8 chunks wait and asks for a keyframe at most once per 2 s', () => {
    const { d, last, hooks, advance } = make();
    d.handleFrame(annexB(SPS_BASE, PPS_BASE, IDR));
    last().decodeQueueSize = 9;
    d.handleFrame(annexB(SLICE));
    last().decodeQueueSize = 0;
    d.handleFrame(annexB(SLICE)); // awaiting a keyframe now
    expect(d.dropped).toBe(1);
    expect(last().chunks).toHaveLength(1);
    expect(hooks.onNeedKeyframe).toHaveBeenCalledTimes(1);
    advance(1999);
    d.handleFrame(annexB(SLICE));
    expect(hooks.onNeedKeyframe).toHaveBeenCalledTimes(1);
    advance(1);
    d.handleFrame(annexB(SLICE));
    expect(hooks.onNeedKeyframe).toHaveBeenCalledTimes(2);
    d.handleFrame(annexB(IDR));
    d.handleFrame(annexB(SLICE));
    expect(last().chunks.map((c) => c.type)).toEqual(['key', 'key', 'delta']);
  });

  it('paints an off-screen canvas only for its first frame, and again once it is back on screen', () => {
    const seen: { cb: IntersectionObserverCallback; unobserved: Element[] }[] = [];
    vi.stubGlobal(
      'IntersectionObserver',
      class {
        unobserved: Element[] = [];
        constructor(readonly cb: IntersectionObserverCallback) {
          seen.push(this);
        }
        observe() {}
        unobserve(el: Element) {
          this.unobserved.push(el);
        }
      },
    );
    try {
      const canvas = { ...fakeCanvas(), getBoundingClientRect: () => ({ width: 90 }) } as unknown as HTMLCanvasElement;
      const { d, last, hooks } = make('annexb', canvas);
      const report = (isIntersecting: boolean) =>
        seen[0].cb([{ target: canvas, isIntersecting } as unknown as IntersectionObserverEntry], seen[0] as unknown as IntersectionObserver);
      d.handleFrame(annexB(SPS_BASE, PPS_BASE, IDR));
      report(false);
      output(last(), last().chunks[0]);
      expect([d.painted, d.unshown, hooks.onFirstFrame.mock.calls.length]).toEqual([1, 0, 1]);
      d.handleFrame(annexB(SLICE));
      output(last(), last().chunks[1]);
      expect([d.decoded, d.painted, d.unshown]).toEqual([2, 1, 1]);
      report(true);
      d.handleFrame(annexB(SLICE));
      output(last(), last().chunks[2]);
      expect([d.decoded, d.painted, d.unshown]).toEqual([3, 2, 1]);
      d.destroy();
      expect(seen[0].unobserved).toEqual([canvas]);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('heals a decoder error at the next keyframe with a new decoder', () => {
    const { d, decoders, last, hooks } = make();
    d.handleFrame(annexB(SPS_BASE, PPS_BASE, IDR));
    last().init.error(new DOMException('broken'));
    expect(hooks.onError).toHaveBeenCalledWith('解码错误: broken');
    expect(d.ready).toBe(false);
    d.handleFrame(annexB(IDR));
    expect(decoders).toHaveLength(2);
    expect(d.ready).toBe(true);
  });

  it('switches to H.265 on metadata: reset, then the proper codec string from the SPS', () => {
    const { d, last, decoders } = make();
    d.handleFrame(annexB(SPS_BASE, PPS_BASE, IDR));
    d.setMeta({ codec: 'h265', width: 64, height: 48 });
    expect(decoders[0].state).toBe('closed');
    d.handleFrame(annexB(VPS_265, SPS_265, PPS_265));
    expect(last().config?.codec).toBe('hev1.1.6.L30.90');
    d.handleFrame(annexB(IDR_265));
    d.handleFrame(annexB(TRAIL_265));
    expect(last().chunks.map((c) => [c.type, c.timestamp > 0])).toEqual([
      ['key', false],
      ['delta', true],
    ]);
  });

  it('gives length-prefixed chunks and an avcC or hvcC description where the web view needs them', () => {
    const h264 = make('avc');
    h264.d.handleFrame(annexB(SPS_BASE, PPS_BASE, IDR));
    const cfg = h264.last().config!;
    expect(cfg.codec).toBe('avc1.42C00D');
    expect(Array.from((cfg.description as Uint8Array).subarray(0, 5))).toEqual([1, 0x42, 0xc0, 0x0d, 0xff]);
    const data = h264.last().chunks[0].data;
    expect(Array.from(data.subarray(0, 4))).toEqual([0, 0, 0, SPS_BASE.length]);

    const h265 = make('avc');
    h265.d.setMeta({ codec: 'h265' });
    h265.d.handleFrame(annexB(VPS_265, SPS_265, PPS_265, IDR_265));
    const c265 = h265.last().config!;
    expect(c265.codec).toBe('hvc1.1.6.L30.90');
    const desc = c265.description as Uint8Array;
    expect([desc[0], desc[1], desc[12], desc[22]]).toEqual([1, 0x01, 30, 3]); // version, profile, level, 3 arrays
  });

  it('fires the first-frame hook again only for the restarted stream, not for frames the old one left queued', () => {
    const { d, last, hooks } = make('annexb', fakeCanvas());
    d.handleFrame(annexB(SPS_BASE, PPS_BASE));
    d.handleFrame(annexB(IDR));
    d.handleFrame(annexB(SLICE));
    const [key, queued] = last().chunks;
    output(last(), key);
    expect(hooks.onFirstFrame).toHaveBeenCalledTimes(1);
    d.beginSwitch(); // the stream went away with a frame still in the decoder
    output(last(), queued);
    d.handleFrame(annexB(SLICE)); // a late delta of the old stream, after the switch
    output(last(), last().chunks[2]);
    expect(hooks.onFirstFrame).toHaveBeenCalledTimes(1);
    d.handleFrame(annexB(SPS_BASE, PPS_BASE)); // the new stream starts with its configuration
    d.handleFrame(annexB(IDR));
    output(last(), last().chunks[3]);
    expect(hooks.onFirstFrame).toHaveBeenCalledTimes(2);
    expect(hooks.onFirstFrame).toHaveBeenLastCalledWith(64, 48);
  });

  it('keeps what arrives while the chunk form is probed and handles it in order once known', async () => {
    for (const [form, early] of [
      ['avc', 3],
      ['annexb', MAX_EARLY_PAYLOADS + 5],
    ] as const) {
      const f = fakeEnv();
      const hooks = { onFirstFrame: vi.fn(), onError: vi.fn(), onNeedKeyframe: vi.fn() };
      let known: (f: ChunkForm) => void = () => {};
      const d = new StreamVideoDecoder(null, hooks, new Promise<ChunkForm>((r) => (known = r)), f.env);
      d.handleFrame(annexB(SPS_BASE, PPS_BASE));
      d.handleFrame(annexB(IDR));
      for (let i = 2; i < early; i += 1) d.handleFrame(annexB(SLICE));
      expect(f.decoders).toHaveLength(0);
      known(form);
      await Promise.resolve();
      const dec = f.decoders[f.decoders.length - 1];
      expect(dec.config?.description !== undefined).toBe(form === 'avc');
      // Past the cap the rest is not kept: the stream goes on from what was.
      expect(dec.chunks.map((c) => c.type)).toEqual(['key', ...Array(Math.min(early, MAX_EARLY_PAYLOADS) - 2).fill('delta')]);
      d.handleFrame(annexB(SLICE));
      expect(dec.chunks).toHaveLength(Math.min(early, MAX_EARLY_PAYLOADS));
    }
  });

  it('closes a decoder only once the picture being copied out of it is done, and shows nothing it puts out after', async () => {
    const canvas = { clientWidth: 64, width: 0, height: 0, getContext: () => null } as unknown as HTMLCanvasElement;
    const { d, decoders, hooks } = make('annexb', canvas);
    d.handleFrame(annexB(SPS_RGB, PPS_RGB, IDR));
    const old = decoders[0];
    let copied: () => void = () => {};
    const frame = (close: () => void) => planarFrame(close, () => new Promise((resolve) => (copied = () => resolve([]))));
    const first = vi.fn();
    old.init.output(frame(first));
    d.reset();
    expect(old.state).toBe('configured');
    const late = vi.fn();
    old.init.output(frame(late));
    expect(late).toHaveBeenCalledTimes(1);
    copied();
    await new Promise((r) => setTimeout(r, 0));
    expect([old.state, first.mock.calls.length, hooks.onFirstFrame.mock.calls.length]).toEqual(['closed', 1, 0]);
    // With nothing being copied the decoder closes at once.
    d.handleFrame(annexB(SPS_RGB, PPS_RGB, IDR));
    d.reset();
    await Promise.resolve();
    expect(decoders[1].state).toBe('closed');
  });

  it('gives back the frame of the old decoder still waiting to be copied when a new decoder replaces it, and closes the old one with none of its pictures being copied', async () => {
    const canvas = { clientWidth: 64, width: 0, height: 0, getContext: () => null } as unknown as HTMLCanvasElement;
    // What replaces a decoder mid-stream: a configuration that differs, or a keyframe after a decode error.
    const replace: [string, (d: StreamVideoDecoder, old: { init: VideoDecoderInit }) => void][] = [
      ['changed configuration', (d) => d.handleFrame(annexB(SPS_BASE, PPS_BASE))],
      ['keyframe after an error', (d, old) => {
        old.init.error(new DOMException('bad picture'));
        d.handleFrame(annexB(IDR));
      }],
    ];
    for (const [why, replaceDecoder] of replace) {
      const { d, decoders } = make('annexb', canvas);
      d.handleFrame(annexB(SPS_RGB, PPS_RGB, IDR));
      const old = decoders[0];
      // Copies of the old decoder's pictures under way; closing the decoder under one is what must not happen.
      let copying = 0;
      let closedMidCopy = false;
      const closeOld = old.close.bind(old);
      old.close = () => {
        if (copying > 0) closedMidCopy = true;
        closeOld();
      };
      const copies: (() => void)[] = [];
      const frame = (close: () => void) =>
        planarFrame(close, () => {
          copying += 1;
          return new Promise((resolve) => copies.push(() => { copying -= 1; resolve([]); }));
        });
      const [first, waiting] = [vi.fn(), vi.fn()];
      old.init.output(frame(first));
      old.init.output(frame(waiting)); // waits for the copy of the first
      replaceDecoder(d, old);
      expect(decoders, why).toHaveLength(2);
      expect(waiting, why).toHaveBeenCalledTimes(1);
      copies.shift()!();
      await new Promise((r) => setTimeout(r, 0));
      expect([old.state, closedMidCopy, copies.length], why).toEqual(['closed', false, 0]);
    }
  });

  it('out of view keeps a new configuration but decodes nothing past the first picture; back in view it asks for a keyframe at once', () => {
    const { d, decoders, last, hooks } = make('annexb', fakeCanvas());
    d.handleFrame(annexB(SPS_BASE, PPS_BASE, IDR));
    output(last(), last().chunks[0]);
    d.setOffView(true);
    d.handleFrame(annexB(SLICE));
    d.handleFrame(annexB(SPS_RGB, PPS_RGB));
    d.handleFrame(annexB(IDR));
    expect([decoders.length, last().config?.codec, last().chunks.length, d.skippedOffView]).toEqual([2, 'avc1.64000A', 0, 2]);
    expect(hooks.onNeedKeyframe).not.toHaveBeenCalled();
    d.setOffView(false);
    expect(hooks.onNeedKeyframe).toHaveBeenCalledTimes(1);
    d.handleFrame(annexB(IDR));
    const key = last().chunks[0];
    expect([key.type, findNalUnits(key.data, 'h264').map((u) => u.type)]).toEqual(['key', [7, 8, 5]]);
  });

  it('out of view from the start decodes only the keyframe of its first picture, then settles; a tile that goes out of view before that picture is drawn settles on drawing it', () => {
    const settled = vi.fn();
    const f = fakeEnv();
    const hooks = { onFirstFrame: vi.fn(), onError: vi.fn(), onNeedKeyframe: vi.fn(), onOffViewSettled: settled };
    const d = new StreamVideoDecoder(fakeCanvas(), hooks, 'annexb', f.env);
    d.setOffView(true);
    d.handleFrame(annexB(SPS_BASE, PPS_BASE, IDR));
    d.handleFrame(annexB(SLICE));
    d.handleFrame(annexB(IDR));
    const dec = f.decoders[0];
    expect([dec.chunks.map((c) => c.type), settled.mock.calls.length, d.skippedOffView]).toEqual([['key'], 1, 2]);
    output(dec, dec.chunks[0]);
    expect([hooks.onFirstFrame.mock.calls.length, settled.mock.calls.length]).toEqual([1, 1]);
    // Back in view the stream goes on from a keyframe asked for at once.
    d.setOffView(false);
    d.handleFrame(annexB(SLICE));
    expect([hooks.onNeedKeyframe.mock.calls.length, dec.chunks.length]).toEqual([1, 1]);

    d.beginSwitch();
    d.handleFrame(annexB(IDR));
    d.setOffView(true);
    d.handleFrame(annexB(SLICE));
    expect([dec.chunks.map((c) => c.type), settled.mock.calls.length]).toEqual([['key', 'key', 'delta'], 1]);
    output(dec, dec.chunks[1]);
    expect([hooks.onFirstFrame.mock.calls.length, settled.mock.calls.length]).toEqual([2, 2]);
  });

  it('back in view after no payload at all while out of it, still waits for a keyframe and asks for one', () => {
    const { d, last, hooks } = make('annexb', fakeCanvas());
    d.handleFrame(annexB(SPS_BASE, PPS_BASE, IDR));
    output(last(), last().chunks[0]);
    d.setOffView(true);
    d.setOffView(false);
    d.handleFrame(annexB(SLICE));
    expect([hooks.onNeedKeyframe.mock.calls.length, last().chunks.length]).toEqual([1, 1]);
  });

  it('drops payloads while paused and wants a keyframe after resuming', () => {
    const { d, last } = make();
    d.handleFrame(annexB(SPS_BASE, PPS_BASE, IDR));
    d.pause();
    d.handleFrame(annexB(IDR));
    d.resume();
    d.handleFrame(annexB(SLICE));
    expect(last().chunks).toHaveLength(1);
  });
});
