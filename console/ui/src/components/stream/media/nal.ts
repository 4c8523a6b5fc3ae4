// Annex-B access units: finding NAL units by their start codes, their types, and the emulation-prevention bytes.
export type VideoCodec = 'h264' | 'h265';

export interface NalUnit {
  start: number; // first byte of the start code
  header: number; // first byte after the start code (the NAL header)
  end: number; // one past the last byte (the next start code or the end of the payload)
  type: number;
}

export function nalType(codec: VideoCodec, headerByte: number): number {
  return codec === 'h264' ? headerByte & 0x1f : (headerByte >> 1) & 0x3f;
}

// Units run from one start code (00 00 01 or 00 00 00 01) to the next.
export function findNalUnits(data: Uint8Array, codec: VideoCodec): NalUnit[] {
  const starts: { start: number; header: number }[] = [];
  for (let i = 0; i + 2 < data.length; i++) {
    if (data[i] !== 0 || data[i + 1] !== 0) continue;
    if (data[i + 2] === 1) {
      const start = i > 0 && data[i - 1] === 0 ? i - 1 : i;
      starts.push({ start, header: i + 3 });
      i += 2;
    }
  }
  return starts.map((s, k) => {
    const end = k + 1 < starts.length ? starts[k + 1].start : data.length;
    return { ...s, end, type: s.header < data.length ? nalType(codec, data[s.header]) : -1 };
  });
}

export const isSlice = (codec: VideoCodec, type: number): boolean =>
  codec === 'h264' ? type >= 1 && type <= 5 : type >= 0 && type <= 31;

export const parameterSetTypes = (codec: VideoCodec): number[] => (codec === 'h264' ? [7, 8] : [32, 33, 34]);

// Whether the access unit holds a parameter set before its first slice; reads only the units up to that slice,
// which for the stream's many delta payloads is the first one.
export function holdsParameterSet(data: Uint8Array, codec: VideoCodec): boolean {
  const params = parameterSetTypes(codec);
  for (let i = 0; i + 3 < data.length; i++) {
    if (data[i] !== 0 || data[i + 1] !== 0 || data[i + 2] !== 1) continue;
    const type = nalType(codec, data[i + 3]);
    if (params.includes(type)) return true;
    if (isSlice(codec, type)) return false;
    i += 2;
  }
  return false;
}

export const isKeyframeType = (codec: VideoCodec, type: number): boolean =>
  codec === 'h264' ? type === 5 : type === 19 || type === 20 || type === 21;

// Drops every 03 that follows two 00 bytes.
export function removeEmulationPrevention(data: Uint8Array): Uint8Array {
  const out = new Uint8Array(data.length);
  let n = 0;
  let zeros = 0;
  for (const b of data) {
    if (zeros >= 2 && b === 3) {
      zeros = 0;
      continue;
    }
    out[n++] = b;
    zeros = b === 0 ? zeros + 1 : 0;
  }
  return out.slice(0, n);
}

// Inserts a 03 before any byte of 0 to 3 that follows two 00 bytes.
export function addEmulationPrevention(rbsp: Uint8Array): Uint8Array {
  const out: number[] = [];
  let zeros = 0;
  for (const b of rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push(3);
      zeros = 0;
    }
    out.push(b);
    zeros = b === 0 ? zeros + 1 : 0;
  }
  return Uint8Array.from(out);
}

export function concatBytes(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// The unit's bytes without its start code (header included).
export const unitBody = (data: Uint8Array, u: NalUnit): Uint8Array => data.subarray(u.header, u.end);
