// MSB-first bit reader over an RBSP, with Exp-Golomb codes.
export const SPS_SHORT_TEXT = 'SPS 数据不足';
export const GOLOMB_TOO_LONG_TEXT = 'exp-golomb 前导零过多';

export class BitReader {
  pos = 0; // bit position from the start of `data`
  constructor(readonly data: Uint8Array) {}

  bit(): number {
    const byte = this.pos >> 3;
    if (byte >= this.data.length) throw new Error(SPS_SHORT_TEXT);
    const v = (this.data[byte] >> (7 - (this.pos & 7))) & 1;
    this.pos += 1;
    return v;
  }

  bits(n: number): number {
    let v = 0;
    for (let i = 0; i < n; i++) v = v * 2 + this.bit();
    return v;
  }

  skip(n: number): void {
    for (let i = 0; i < n; i++) this.bit();
  }

  ue(): number {
    let zeros = 0;
    while (this.bit() === 0) {
      zeros += 1;
      if (zeros > 31) throw new Error(GOLOMB_TOO_LONG_TEXT);
    }
    return 2 ** zeros - 1 + this.bits(zeros);
  }

  se(): number {
    const k = this.ue();
    return k % 2 === 1 ? (k + 1) / 2 : -(k / 2);
  }
}
