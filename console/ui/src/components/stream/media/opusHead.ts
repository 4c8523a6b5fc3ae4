// The Opus identification header ("OpusHead") as the audio decoder's description.
const MAGIC = [0x4f, 0x70, 0x75, 0x73, 0x48, 0x65, 0x61, 0x64]; // "OpusHead"

export const isOpusHead = (data: Uint8Array): boolean => data.length >= 8 && MAGIC.every((b, i) => data[i] === b);

// Channels from byte 9 (1 to 8, else 2) and the input rate from bytes 12–15 little-endian (else 48000), for a
// header of at least 19 bytes; anything shorter gives stereo at 48000.
export function opusConfig(head: Uint8Array | null): { numberOfChannels: number; sampleRate: number } {
  if (!head || head.length < 19 || !isOpusHead(head)) return { numberOfChannels: 2, sampleRate: 48000 };
  const ch = head[9];
  const rate = (head[12] | (head[13] << 8) | (head[14] << 16) | (head[15] << 24)) >>> 0;
  return { numberOfChannels: ch >= 1 && ch <= 8 ? ch : 2, sampleRate: rate > 0 ? rate : 48000 };
}

export function sameBytes(a: Uint8Array | null, b: Uint8Array | null): boolean {
  if (!a || !b) return a === b;
  return a.length === b.length && a.every((v, i) => v === b[i]);
}
