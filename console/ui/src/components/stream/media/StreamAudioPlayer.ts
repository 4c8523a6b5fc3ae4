// One viewer's sound: Opus packets decoded with WebCodecs and scheduled on a Web Audio context a little ahead.
import { closeCodec, errMessage } from './codecs';
import { isOpusHead, opusConfig, sameBytes } from './opusHead';

export const AUDIO_UNSUPPORTED_TEXT = '当前浏览器不支持音频播放';
export const AUDIO_RESUME_FAILED_TEXT = '音频上下文恢复失败（需用户手势）';
const initFailed = (m: string) => '音频解码器初始化失败: ' + m;
const decodeError = (m: string) => '音频解码错误: ' + m;
const feedFailed = (m: string) => '音频解码失败: ' + m;
const scheduleFailed = (m: string) => '音频排程失败: ' + m;

const MAX_HELD = 16;
const MAX_QUEUE = 16;
const FRAME_STEP_US = 20_000;
const LEAD_S = 0.12;
const LATE_S = 0.05;
const EARLY_S = 0.5;

export const audioSupported = (): boolean =>
  typeof AudioDecoder !== 'undefined' && (typeof AudioContext !== 'undefined' || 'webkitAudioContext' in window);

export class StreamAudioPlayer {
  private ctx: AudioContext | null = null;
  private decoder: AudioDecoder | null = null;
  private playing = false;
  private header: Uint8Array | null = null;
  private nextTime: number | null = null;
  private sources = new Set<AudioBufferSourceNode>();
  private held: Uint8Array[] = [];
  private nextTimestamp = 0;

  constructor(private readonly onError: (text: string) => void = () => {}) {}

  get active(): boolean {
    return this.playing;
  }

  async start(header: Uint8Array | null): Promise<boolean> {
    if (!audioSupported()) {
      this.onError(AUDIO_UNSUPPORTED_TEXT);
      return false;
    }
    try {
      if (!this.ctx) this.ctx = new AudioContext();
      if (this.ctx.state === 'suspended') await this.ctx.resume();
    } catch {
      this.onError(AUDIO_RESUME_FAILED_TEXT);
      return false;
    }
    if (header) this.header = header.slice();
    this.playing = true;
    this.clearSchedule();
    this.makeDecoder();
    this.flushHeld();
    return true;
  }

  stop(): void {
    this.playing = false;
    this.held = [];
    this.closeDecoder();
    this.clearSchedule();
  }

  destroy(): void {
    this.stop();
    const ctx = this.ctx;
    this.ctx = null;
    ctx?.close().catch(() => {});
  }

  handleFrame(payload: Uint8Array): void {
    if (isOpusHead(payload)) {
      const changed = !sameBytes(this.header, payload);
      this.header = payload.slice();
      if (changed && this.playing) this.makeDecoder();
      this.flushHeld();
      return;
    }
    if (!this.decoder || this.decoder.state !== 'configured') {
      this.held.push(payload.slice());
      if (this.held.length > MAX_HELD) this.held.shift();
      return;
    }
    if (this.decoder.decodeQueueSize > MAX_QUEUE) return;
    this.submit(payload);
  }

  private submit(payload: Uint8Array): void {
    const decoder = this.decoder;
    if (!decoder) return;
    try {
      decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: this.nextTimestamp, data: payload.slice() }));
      this.nextTimestamp += FRAME_STEP_US;
    } catch (e) {
      this.onError(feedFailed(errMessage(e)));
      this.closeDecoder();
    }
  }

  private flushHeld(): void {
    if (!this.decoder || this.decoder.state !== 'configured') return;
    const held = this.held;
    this.held = [];
    for (const p of held) this.submit(p);
  }

  private makeDecoder(): void {
    this.closeDecoder();
    if (!this.playing || !this.ctx || !this.header) return;
    const { numberOfChannels, sampleRate } = opusConfig(this.header);
    try {
      const decoder = new AudioDecoder({
        output: (data) => this.schedule(data),
        error: (e) => {
          if (this.decoder !== decoder) return;
          this.onError(decodeError(errMessage(e)));
          this.decoder = null;
        },
      });
      decoder.configure({ codec: 'opus', sampleRate, numberOfChannels, description: this.header });
      this.decoder = decoder;
    } catch (e) {
      this.onError(initFailed(errMessage(e)));
      this.decoder = null;
    }
  }

  private schedule(data: AudioData): void {
    try {
      const ctx = this.ctx;
      if (!ctx || !this.playing) return;
      const buffer = ctx.createBuffer(data.numberOfChannels, data.numberOfFrames, data.sampleRate);
      for (let ch = 0; ch < data.numberOfChannels; ch++) {
        const plane = new Float32Array(data.numberOfFrames);
        data.copyTo(plane, { planeIndex: ch, format: 'f32-planar' });
        buffer.copyToChannel(plane, ch);
      }
      const now = ctx.currentTime;
      if (this.nextTime === null || this.nextTime < now - LATE_S || this.nextTime > now + EARLY_S) {
        this.clearSchedule();
        this.nextTime = now + LEAD_S;
      }
      const source = ctx.createBufferSource();
      source.buffer = buffer;
      source.connect(ctx.destination);
      source.onended = () => this.sources.delete(source);
      source.start(this.nextTime);
      this.sources.add(source);
      this.nextTime += buffer.duration;
    } catch (e) {
      this.onError(scheduleFailed(errMessage(e)));
    } finally {
      data.close();
    }
  }

  private clearSchedule(): void {
    for (const s of this.sources) {
      try {
        s.stop();
      } catch {
        // not started yet
      }
    }
    this.sources.clear();
    this.nextTime = null;
  }

  private closeDecoder(): void {
    const d = this.decoder;
    this.decoder = null;
    closeCodec(d);
  }
}

// Audio counts as supported when the decoder takes Opus at 48 kHz stereo. Asked once per page: the web view
// answers on the page's thread, looking through its decoders each time, and a wall of viewers mounting together
// asked it once each before any of them could handle its first packets.
let audioProbe: Promise<boolean> | null = null;
export function probeAudioSupport(): Promise<boolean> {
  if (!audioProbe) {
    audioProbe = (async () => {
      if (!audioSupported()) return false;
      try {
        const r = await AudioDecoder.isConfigSupported({ codec: 'opus', sampleRate: 48000, numberOfChannels: 2 });
        return !!r.supported;
      } catch {
        return false;
      }
    })();
  }
  return audioProbe;
}
