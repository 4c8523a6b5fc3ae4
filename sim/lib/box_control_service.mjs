// The box's UDP control service of one instance: takes the 20-byte pointer, 12-byte key and 64-byte text
// datagrams, answers nothing, and logs each as kind "box-control" with its bytes, decoded fields and the
// arrival time in microseconds.
import dgram from 'node:dgram';

export function decodeBoxDatagram(b) {
  const out = { bytes: b.toString('hex'), size: b.length };
  if (b.length < 4) return { ...out, type: 'short' };
  const length = b.readUInt16BE(0);
  const kind = b[2];
  out.length = length;
  if (length !== b.length) out.lengthMismatch = true;
  if ((kind === 2 || kind === 3) && b.length === 20) {
    const action = kind === 3 ? 'move' : b[4] === 1 ? 'down' : 'up';
    return { ...out, type: 'pointer', action, flagA: b[4], flagB: b[5], x: b.readUInt16BE(8), y: b.readUInt16BE(10),
      width: b.readUInt16BE(16), height: b.readUInt16BE(18) };
  }
  if (kind === 6 && b.length === 12) return { ...out, type: 'key', flagA: b[6], flagB: b[7], code: b.readUInt32BE(8) };
  if (kind === 5 && b.length === 64) {
    const n = b.readUInt16BE(4);
    return { ...out, type: 'text', n, text: b.subarray(6, 6 + Math.min(n, 58)).toString('utf8') };
  }
  return { ...out, type: 'unknown' };
}

export async function startBoxControlService(inst, host, port) {
  const sock = dgram.createSocket({ type: 'udp4', reuseAddr: false });
  sock.on('message', (msg) => {
    const us = Number(process.hrtime.bigint() / 1000n);
    inst.log('box-control', { us, ...decodeBoxDatagram(msg) });
  });
  await new Promise((resolve, reject) => {
    sock.once('error', reject);
    sock.bind({ address: host, port, exclusive: true }, resolve);
  });
  sock.on('error', () => {});
  return { close: () => sock.close() };
}
