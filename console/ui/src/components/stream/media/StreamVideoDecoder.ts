// One viewer's video: Annex-B access units from the relay into the web view's WebCodecs decoder, frames onto
// the viewer's canvas. Parameter sets are kept and put before every keyframe; a backlog is dropped and a fresh
// keyframe asked for instead of decoding it.
import { closeCodec, errMessage } from './codecs';
import { annexBToLengthPrefixed, buildAvcC, buildHvcC } from './description';
import { FramePainter } from './framePainter';
import { h264CodecString, parseH264Sps, rewriteColour } from './h264Sps';
import { h265CodecString, parseH265Sps } from './h265Sps';
import { concatBytes, findNalUnits, holdsParameterSet, isKeyframeType, isSlice, parameterSetTypes, type VideoCodec } from './nal';

export const SPS_PARSE_FAILED_TEXT = 'SPS 解析失败，无法配置解码器';
export const decodeErrorText = (m: string) => '解码错误: ' + m;
export const configureFailedText = (m: string) => 'VideoDecoder 配置失败: ' + m;
export const feedFailedText = (m: string) => '喂帧失败: ' + m;

export const MAX_DECODE_QUEUE = 8;
// Payloads kept while the chunk form is still being probed (about 4 s of a 30 fps stream); past that the stream
// is picked up again at a keyframe.
export const MAX_EARLY_PAYLOADS = 120;
export const KEYFRAME_REQUEST_INTERVAL_MS = 2000;
const FRAME_STEP_US = 1_000_000 / 30;

// How chunks reach the decoder: as received (Annex-B), or length-prefixed with an avcC/hvcC description.
export type ChunkForm = 'annexb' | 'avc';

export interface VideoDecoderHooks {
  onFirstFrame: (width: number, height: number) => void;
  onError: (text: string) => void;
  onNeedKeyframe: () => void;
  // Out of view with the keyframe of its first picture handed to the decoder (or that picture drawn): the tile
  // needs no more video until it comes near.
  onOffViewSettled?: () => void;
}

// The page facilities the decoder uses; tests hand in stand-ins.
export interface VideoEnv {
  VideoDecoder?: typeof VideoDecoder;
  EncodedVideoChunk: typeof EncodedVideoChunk;
  now: () => number;
  devicePixelRatio: () => number;
}

export const browserVideoEnv = (): VideoEnv => ({
  VideoDecoder: typeof VideoDecoder === 'undefined' ? undefined : VideoDecoder,
  EncodedVideoChunk: typeof EncodedVideoChunk === 'undefined' ? (undefined as never) : EncodedVideoChunk,
  now: () => Date.now(),
  devicePixelRatio: () => (typeof window === 'undefined' ? 1 : window.devicePixelRatio),
});

interface DecoderConfigPlan {
  codec: string;
  description?: Uint8Array;
}

function sameBytes(a?: Uint8Array, b?: Uint8Array): boolean {
  if (!a || !b) return a === b;
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

export class StreamVideoDecoder {
  private codecBase: VideoCodec = 'h264';
  private codecString: string | null = null;
  private description: Uint8Array | undefined;
  private configUnits: Uint8Array | null = null; // owned copy, start codes included
  private decoder: VideoDecoder | null = null;
  private configured = false;
  private decodeErrored = false;
  private awaitingKeyframe = true;
  private pausedFlag = false;
  // Out of view (a wall tile scrolled away): the stream is dropped undecoded and the canvas keeps its last picture.
  private offViewFlag = false;
  // Out of view, the keyframe of a first picture went to the decoder: what follows it is dropped like the rest.
  private offViewKeyframeSent = false;
  private firstFrameArmed = true;
  // Timestamp from which a drawn frame may fire the first-frame hook: frames of chunks submitted before the
  // stream's (re)start are leftovers of the picture the switch replaced. Infinity until a configuration or
  // keyframe arrives after arming.
  private firstFrameFrom = Infinity;
  private nextTimestamp = 0;
  private lastKeyframeRequest = -Infinity;
  private droppedFrames = 0;
  private decodedFrames = 0;
  private paintedFrames = 0;
  private unshownFrames = 0;
  private offViewPayloads = 0;
  private readonly painter: FramePainter | null;
  private destroyed = false;
  private form: ChunkForm = 'annexb';
  // Payloads that came before the chunk form was known, handled in order once it is; null when it is known.
  private early: Uint8Array[] | null = null;

  constructor(
    canvas: HTMLCanvasElement | null,
    private readonly hooks: VideoDecoderHooks,
    form: ChunkForm | Promise<ChunkForm> = 'annexb',
    private readonly env: VideoEnv = browserVideoEnv(),
  ) {
    this.painter = canvas ? new FramePainter(canvas, env.devicePixelRatio) : null;
    if (typeof form === 'string') {
      this.form = form;
      return;
    }
    // The probe can take seconds on a busy machine while the web view loads its decoders the first time; the
    // stream's session starts meanwhile and its first payloads wait here.
    this.early = [];
    form.then(
      (known) => this.formKnown(known),
      () => this.formKnown('annexb'),
    );
  }

  private formKnown(form: ChunkForm): void {
    this.form = form;
    const early = this.early ?? [];
    this.early = null;
    for (const payload of early) this.handleFrame(payload);
  }

  get ready(): boolean {
    return this.configured && !this.decodeErrored;
  }
  get paused(): boolean {
    return this.pausedFlag;
  }
  get dropped(): number {
    return this.droppedFrames;
  }
  // Frames out of the decoder, and those of them on the canvas (a frame still waiting when a newer one is
  // decoded is given back unpainted).
  get decoded(): number {
    return this.decodedFrames;
  }
  get painted(): number {
    return this.paintedFrames;
  }
  // Frames given back unpainted because their canvas was off screen.
  get unshown(): number {
    return this.unshownFrames;
  }
  // Payloads dropped undecoded while out of view.
  get skippedOffView(): number {
    return this.offViewPayloads;
  }
  get paintPath(): 'copy' | 'draw' | null {
    return this.painter?.path ?? null;
  }
  get codec(): string | null {
    return this.codecString;
  }

  handleFrame(payload: Uint8Array): void {
    if (!this.env.VideoDecoder || this.pausedFlag || this.destroyed) return;
    if (this.early) {
      if (this.early.length < MAX_EARLY_PAYLOADS) this.early.push(payload.slice());
      return;
    }
    const codec = this.codecBase;
    // Out of view only parameter sets are kept (the picture comes back at a keyframe that needs them); a picture
    // not drawn yet still gets its first keyframe decoded, which tells the page the stream is up, and nothing after
    // it: a wall switched on with dozens of tiles out of view would otherwise decode all their streams until each
    // had painted. Most payloads are slices and leave here after a look at their first units, without a scan of
    // the whole payload.
    const dropping = this.offViewFlag && (!this.firstFrameArmed || this.offViewKeyframeSent);
    if (dropping && !holdsParameterSet(payload, codec)) {
      this.offViewPayloads += 1;
      this.awaitingKeyframe = true;
      return;
    }
    const units = findNalUnits(payload, codec);
    const params = parameterSetTypes(codec);
    const hasParams = units.some((u) => params.includes(u.type));
    const hasSlice = units.some((u) => isSlice(codec, u.type));
    const isKey = units.some((u) => isKeyframeType(codec, u.type));
    if (this.firstFrameArmed && this.firstFrameFrom === Infinity && ((hasParams && !hasSlice) || isKey)) {
      // As the chunk will carry it: a frame of that very chunk must count.
      this.firstFrameFrom = Math.round(this.nextTimestamp);
    }
    if (hasParams && !hasSlice) {
      this.handleConfig(codec === 'h264' ? rewriteColour(payload) : payload);
      return;
    }
    if (dropping) {
      // A keyframe with its parameter sets: the sets are what is kept.
      if (hasParams) this.keepConfig(payload, units);
      this.offViewPayloads += 1;
      this.awaitingKeyframe = true;
      return;
    }
    if (isKey) {
      this.handleKeyframe(payload, units);
      return;
    }
    if (!this.configured) return;
    if (this.decodeErrored || this.awaitingKeyframe) {
      this.requestKeyframe();
      return;
    }
    if ((this.decoder?.decodeQueueSize ?? 0) > MAX_DECODE_QUEUE) {
      this.droppedFrames += 1;
      this.awaitingKeyframe = true;
      this.requestKeyframe();
      return;
    }
    this.submit(payload, 'delta');
  }

  setMeta(meta: { codec?: string | null; width?: number; height?: number }): void {
    const codec = meta.codec === 'h265' ? 'h265' : meta.codec === 'h264' || !meta.codec ? 'h264' : null;
    if (codec && codec !== this.codecBase) {
      this.codecBase = codec;
      this.reset();
    }
  }

  pause(): void {
    this.pausedFlag = true;
    this.awaitingKeyframe = true;
  }

  resume(): void {
    this.pausedFlag = false;
    this.awaitingKeyframe = true;
    this.decodeErrored = false;
    this.rearmFirstFrame();
  }

  beginSwitch(): void {
    this.rearmFirstFrame();
  }

  // Going out of view stops decoding; coming back asks for a keyframe at once rather than at the next rate-limited
  // ask, so that the picture is fresh by the time the tile is seen.
  setOffView(off: boolean): void {
    if (off === this.offViewFlag) return;
    // With its picture up, a tile out of view decodes nothing more, whether or not any payload came meanwhile
    // (the relay may have sent none): the stream goes on from a keyframe.
    if (!this.firstFrameArmed || this.offViewKeyframeSent) this.awaitingKeyframe = true;
    this.offViewFlag = off;
    if (!off) this.offViewKeyframeSent = false;
    if (off || this.pausedFlag || this.destroyed || !this.configured || !this.awaitingKeyframe) return;
    this.lastKeyframeRequest = this.env.now();
    this.hooks.onNeedKeyframe();
  }

  // Video was left out on its way here (the page fell behind): the stream goes on from a keyframe, asked for now.
  videoGap(): void {
    this.awaitingKeyframe = true;
    if (!this.pausedFlag && !this.destroyed && this.configured) this.requestKeyframe();
  }

  private rearmFirstFrame(): void {
    this.firstFrameArmed = true;
    this.firstFrameFrom = Infinity;
    this.offViewKeyframeSent = false;
  }

  // Keeps the configuration units and codec string: the next keyframe configures a fresh decoder.
  reset(): void {
    this.closeDecoder();
    this.configured = false;
    this.decodeErrored = false;
    this.awaitingKeyframe = true;
    this.offViewKeyframeSent = false;
    this.nextTimestamp = 0;
    // The closed decoder draws nothing more, nor does a frame of it still being copied; timestamps start again at 0.
    if (this.firstFrameFrom !== Infinity) this.firstFrameFrom = 0;
    this.painter?.drop();
  }

  destroy(): void {
    this.reset();
    this.destroyed = true;
    this.painter?.dispose();
    this.configUnits = null;
    this.codecString = null;
    this.description = undefined;
  }

  private handleKeyframe(payload: Uint8Array, units: ReturnType<typeof findNalUnits>): void {
    const codec = this.codecBase;
    if (!this.configured) this.keepConfig(payload, units);
    if (!this.configUnits) return;
    if (this.decodeErrored || !this.configured || this.decoder?.state !== 'configured') {
      if (!this.configureAnew()) return;
    }
    let whole = concatBytes([this.configUnits, payload]);
    if (codec === 'h264') whole = rewriteColour(whole);
    if (this.submit(whole, 'key')) {
      this.awaitingKeyframe = false;
      this.decodeErrored = false;
      if (this.offViewFlag && this.firstFrameArmed && !this.offViewKeyframeSent) {
        this.offViewKeyframeSent = true;
        this.hooks.onOffViewSettled?.();
      }
    }
  }

  // Handles the parameter sets a keyframe carries as a configuration, when all of them are there.
  private keepConfig(payload: Uint8Array, units: ReturnType<typeof findNalUnits>): void {
    const codec = this.codecBase;
    const found = parameterSetTypes(codec).map((t) => units.filter((u) => u.type === t));
    if (!found.every((list) => list.length > 0)) return;
    const pieces = found.flat().sort((a, b) => a.start - b.start).map((u) => payload.subarray(u.start, u.end));
    const config = concatBytes(pieces);
    this.handleConfig(codec === 'h264' ? rewriteColour(config) : config);
  }

  private handleConfig(units: Uint8Array): void {
    this.configUnits = units.slice();
    const plan = this.planConfig(units);
    if (!plan) {
      this.hooks.onError(SPS_PARSE_FAILED_TEXT);
      return;
    }
    const changed = plan.codec !== this.codecString || !sameBytes(plan.description, this.description);
    this.codecString = plan.codec;
    this.description = plan.description;
    if (changed || !this.configured) this.configureAnew();
  }

  // The codec string (and, for length-prefixed chunks, the description) from the kept parameter sets.
  private planConfig(units: Uint8Array): DecoderConfigPlan | null {
    const codec = this.codecBase;
    const list = findNalUnits(units, codec);
    const body = (t: number) => list.filter((u) => u.type === t).map((u) => trimZeros(units.subarray(u.header, u.end)));
    if (codec === 'h264') {
      const spsUnits = body(7);
      const sps = spsUnits.length ? parseH264Sps(spsUnits[0]) : null;
      if (!sps) return null;
      const plan: DecoderConfigPlan = { codec: h264CodecString(sps) };
      if (this.form === 'avc') plan.description = buildAvcC(sps, spsUnits, body(8));
      return plan;
    }
    const spsUnits = body(33);
    const sps = spsUnits.length ? parseH265Sps(spsUnits[0]) : null;
    // Without a readable SPS the base name is all there is; decoders refuse it, which the error hook shows.
    if (!sps) return { codec: 'h265' };
    if (this.form === 'avc') {
      return {
        codec: h265CodecString(sps, 'hvc1'),
        description: buildHvcC(sps, [
          [32, body(32)],
          [33, spsUnits],
          [34, body(34)],
        ]),
      };
    }
    return { codec: h265CodecString(sps, 'hev1') };
  }

  private configureAnew(): boolean {
    const Decoder = this.env.VideoDecoder;
    if (!Decoder || !this.codecString) return false;
    this.closeDecoder();
    try {
      const decoder = new Decoder({
        output: (frame) => {
          // A decoder left to close after a copy still draws what it had queued: nothing of it is shown.
          if (this.decoder !== decoder) frame.close();
          else this.draw(frame);
        },
        error: (e) => {
          if (this.decoder !== decoder) return;
          this.decodeErrored = true;
          this.hooks.onError(decodeErrorText(errMessage(e)));
          this.requestKeyframe();
        },
      });
      this.decoder = decoder;
      const config: VideoDecoderConfig = { codec: this.codecString, optimizeForLatency: true };
      if (this.description) config.description = this.description;
      decoder.configure(config);
      this.configured = true;
      this.decodeErrored = false;
      this.awaitingKeyframe = true;
      return true;
    } catch (e) {
      this.configured = false;
      this.hooks.onError(configureFailedText(errMessage(e)));
      return false;
    }
  }

  private submit(payload: Uint8Array, type: 'key' | 'delta'): boolean {
    const decoder = this.decoder;
    if (!decoder || decoder.state !== 'configured') return false;
    const data = this.form === 'avc' ? annexBToLengthPrefixed(payload, this.codecBase) : payload.slice();
    try {
      decoder.decode(new this.env.EncodedVideoChunk({ type, timestamp: Math.round(this.nextTimestamp), data }));
      this.nextTimestamp += FRAME_STEP_US;
      return true;
    } catch (e) {
      this.decodeErrored = true;
      this.hooks.onError(feedFailedText(errMessage(e)));
      this.requestKeyframe();
      return false;
    }
  }

  private requestKeyframe(): void {
    const now = this.env.now();
    if (now - this.lastKeyframeRequest < KEYFRAME_REQUEST_INTERVAL_MS) return;
    this.lastKeyframeRequest = now;
    this.hooks.onNeedKeyframe();
  }

  private draw(frame: VideoFrame): void {
    this.decodedFrames += 1;
    if (this.destroyed || !this.painter) {
      frame.close();
      return;
    }
    // Off screen the decoder still runs, so that the picture is current the moment its canvas scrolls in (the next
    // frame paints); a picture whose first frame is awaited is painted wherever it is, which tells the page the
    // stream is up.
    if (!this.painter.shown && !this.firstFrameArmed) {
      this.unshownFrames += 1;
      frame.close();
      return;
    }
    this.painter.paint(frame, ({ width, height, timestamp }) => {
      this.paintedFrames += 1;
      if (this.firstFrameArmed && timestamp >= this.firstFrameFrom) {
        this.firstFrameArmed = false;
        // A tile that went out of view after its keyframe went to the decoder needs no video from here on either.
        const settled = this.offViewFlag && !this.offViewKeyframeSent;
        this.hooks.onFirstFrame(width, height);
        if (settled) this.hooks.onOffViewSettled?.();
      }
    });
  }

  private closeDecoder(): void {
    const d = this.decoder;
    this.decoder = null;
    // The web view's process has crashed when a decoder was closed while a picture of it was still being copied out
    // (a stream restarting within moments of its first frame): the decoder closes once the copy is done, and a frame
    // of it still waiting for its turn is given back uncopied, or its copy would start just before the close.
    if (d && this.painter) {
      const close = () => closeCodec(d);
      // Whatever became of the copy, the decoder still closes.
      void this.painter.whenIdle().then(close, close);
    } else closeCodec(d);
  }
}

function trimZeros(unit: Uint8Array): Uint8Array {
  let end = unit.length;
  while (end > 1 && unit[end - 1] === 0) end -= 1;
  return unit.subarray(0, end);
}

// Which chunk form this web view decodes: length-prefixed with a description where the decoder accepts that
// configuration (some decode nothing else), else the relay's Annex-B as it is.
let formProbe: Promise<ChunkForm> | null = null;
// avcC of a real 320x240 baseline stream (ffmpeg's x264).
const PROBE_SPS = [0x67, 0x42, 0xc0, 0x0d, 0xd9, 0x01, 0x41, 0xfb, 0x01, 0x10, 0, 0, 3, 0, 0x10, 0, 0, 3, 3, 0xc0, 0xf1, 0x42, 0xa4, 0x80];
const PROBE_PPS = [0x68, 0xcb, 0x83, 0xcb, 0x20];
const PROBE_AVCC = Uint8Array.from([1, 0x42, 0xc0, 0x0d, 0xff, 0xe1, 0, PROBE_SPS.length, ...PROBE_SPS, 1, 0, PROBE_PPS.length, ...PROBE_PPS]);
export function probeChunkForm(): Promise<ChunkForm> {
  if (!formProbe) {
    formProbe = (async () => {
      if (typeof VideoDecoder === 'undefined' || !VideoDecoder.isConfigSupported) return 'annexb';
      try {
        const r = await VideoDecoder.isConfigSupported({ codec: 'avc1.42C00D', description: PROBE_AVCC, optimizeForLatency: true });
        return r.supported ? 'avc' : 'annexb';
      } catch {
        return 'annexb';
      }
    })();
  }
  return formProbe;
}
