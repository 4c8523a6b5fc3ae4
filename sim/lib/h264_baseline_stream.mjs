// A synthetic constrained-Baseline H.264 stream for the box's RTSP server: a real SPS (profile 66, the chosen
// reference-frame count and gaps flag, 720x1280 in macroblocks) and slices whose headers carry the chosen
// frame_num sequence, so a reader's frame_num handling can be checked bit for bit. The slice data after the
// header is filler: nobody decodes these pictures.

class BitWriter {
  constructor() {
    this.bits = [];
  }
  u(n, v) {
    for (let i = n - 1; i >= 0; i--) this.bits.push((v >>> i) & 1);
  }
  ue(v) {
    const x = v + 1;
    const len = 32 - Math.clz32(x);
    this.u(len - 1, 0);
    this.u(len, x);
  }
  // The RBSP with its stop bit and alignment, then emulation prevention (03 after two zeros before 00..03).
  rbsp() {
    const bits = [...this.bits, 1];
    while (bits.length % 8) bits.push(0);
    const raw = [];
    for (let i = 0; i < bits.length; i += 8) raw.push(bits.slice(i, i + 8).reduce((a, b) => (a << 1) | b, 0));
    const out = [];
    let zeros = 0;
    for (const b of raw) {
      if (zeros >= 2 && b <= 3) {
        out.push(3);
        zeros = 0;
      }
      out.push(b);
      zeros = b === 0 ? zeros + 1 : 0;
    }
    return Buffer.from(out);
  }
}

export const BASELINE_DEFAULTS = { frameNums: [0, 1, 2, 4, 5], profile: 66, refs: 1, gaps: 1, log2MaxFrameNum: 4 };

export function baselineSps({ profile, refs, gaps, log2MaxFrameNum }) {
  const w = new BitWriter();
  w.u(8, profile);
  w.u(8, 0xc0); // constraint_set0 and 1: constrained Baseline
  w.u(8, 31); // level 3.1
  w.ue(0); // seq_parameter_set_id
  w.ue(log2MaxFrameNum - 4);
  w.ue(2); // pic_order_cnt_type 2: no further fields
  w.ue(refs);
  w.u(1, gaps);
  w.ue(44); // 45 macroblocks wide
  w.ue(79); // 80 high
  w.u(1, 1); // frame_mbs_only_flag
  w.u(1, 1); // direct_8x8_inference_flag
  w.u(1, 0); // no cropping
  w.u(1, 0); // no VUI
  return Buffer.concat([Buffer.from([0x67]), w.rbsp()]);
}

export function baselinePps() {
  const w = new BitWriter();
  w.ue(0); // pps id
  w.ue(0); // sps id
  w.u(1, 0); // CAVLC
  w.u(1, 0); // no pic order present
  w.ue(0); // one slice group
  w.ue(0);
  w.ue(0); // ref idx defaults
  w.u(1, 0);
  w.u(2, 0);
  w.ue(0); // pic_init_qp_minus26 (se 0)
  w.ue(0);
  w.ue(0);
  w.u(1, 1); // deblocking control present
  w.u(1, 0);
  w.u(1, 0);
  return Buffer.concat([Buffer.from([0x68]), w.rbsp()]);
}

// One slice: an IDR (type 5, I slice) or a non-IDR reference slice (type 1, P slice) with `frameNum`.
export function baselineSlice({ idr, frameNum, log2MaxFrameNum, index }) {
  const w = new BitWriter();
  w.ue(0); // first_mb_in_slice
  w.ue(idr ? 7 : 5); // slice_type
  w.ue(0); // pic_parameter_set_id
  w.u(log2MaxFrameNum, frameNum);
  if (idr) w.ue(index & 0xffff); // idr_pic_id
  for (let i = 0; i < 24; i++) w.u(8, 0x55 ^ (i + index)); // filler in place of slice data
  return Buffer.concat([Buffer.from([idr ? 0x65 : 0x41]), w.rbsp()]);
}

// The stream as the RTSP server's clip shape: { config (Annex-B SPS + PPS), frames: [{ data (Annex-B) }] }.
// The first frame_num of the list is an IDR, the others P slices; the list repeats from its IDR.
export function baselineClip(options = {}) {
  const o = { ...BASELINE_DEFAULTS, ...options };
  const start = Buffer.from([0, 0, 0, 1]);
  const config = Buffer.concat([start, baselineSps(o), start, baselinePps()]);
  const frames = o.frameNums.map((frameNum, index) => ({
    data: Buffer.concat([start, baselineSlice({ idr: index === 0, frameNum, log2MaxFrameNum: o.log2MaxFrameNum, index })]),
  }));
  return { config, frames };
}
