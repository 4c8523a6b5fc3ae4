// Byte-level checks of the simulator's decoders: adb messages and screen-server control messages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { A_CNXN, A_WRTE, checksum, decodeMessage, encodeHeader, encodeMessage, MessageReader } from '../lib/adb_wire.mjs';
import { decodeControl } from '../sandbox/control_msg.mjs';

test('adb messages: round trip, every truncation incomplete, corruption refused', () => {
  const payload = Buffer.from('host::features=shell_v2\0');
  const bytes = encodeMessage(A_CNXN, 0x01000001, 256 * 1024, payload);
  assert.equal(bytes.length, 24 + payload.length);
  assert.equal(bytes.toString('latin1', 0, 4), 'CNXN');
  const r = decodeMessage(bytes);
  assert.equal(r.used, bytes.length);
  assert.deepEqual([r.msg.cmd, r.msg.arg0, r.msg.arg1, r.msg.payload.toString()], [A_CNXN, 0x01000001, 262144, payload.toString()]);
  for (let n = 0; n < bytes.length; n++) assert.equal(decodeMessage(bytes.subarray(0, n)).used, 0, `prefix ${n}`);

  const noSum = Buffer.from(bytes);
  noSum.writeUInt32LE(0, 16); // peers that skip checksums send 0
  assert.ok(decodeMessage(noSum).msg);
  const badSum = Buffer.from(bytes);
  badSum.writeUInt32LE(1, 16);
  assert.match(decodeMessage(badSum).error, /checksum/);
  const badMagic = Buffer.from(bytes);
  badMagic.writeUInt32LE(0, 20);
  assert.match(decodeMessage(badMagic).error, /magic/);

  const reader = new MessageReader();
  const two = Buffer.concat([encodeMessage(A_WRTE, 1, 2, Buffer.from('ab')), encodeMessage(A_WRTE, 1, 2, Buffer.from('cd'))]);
  assert.deepEqual(reader.push(two.subarray(0, 20)), []);
  assert.deepEqual(reader.push(two.subarray(20)).map((m) => m.payload.toString()), ['ab', 'cd']);
});

test('adb checksum: the byte sum for every length and alignment, header and payload sent apart', () => {
  const byteSum = (b) => b.reduce((s, x) => s + x, 0) >>> 0;
  const patterns = [
    ['all 0xff', () => 0xff],
    ['counting', (i) => i & 0xff],
    ['scattered', (i) => (i * 7919 + 13) & 0xff],
  ];
  // Around the word size, around a lane flush (128 words), and video-sized payloads.
  const lengths = [0, 1, 2, 3, 4, 5, 7, 8, 511, 512, 513, 515, 516, 517, 4096, 65536 + 3, 262144];
  for (const [name, at] of patterns) {
    const backing = Buffer.alloc(262144 + 8);
    for (let i = 0; i < backing.length; i++) backing[i] = at(i);
    for (const len of lengths) {
      for (let off = 0; off < 4; off++) {
        const b = backing.subarray(off, off + len);
        assert.equal(checksum(b), byteSum(b), `${name}, ${len} bytes at offset ${off}`);
      }
    }
  }
  const payload = Buffer.from('a payload that leaves after its header');
  const whole = encodeMessage(A_WRTE, 3, 4, payload);
  assert.deepEqual(Buffer.concat([encodeHeader(A_WRTE, 3, 4, payload), payload]), whole);
  assert.equal(decodeMessage(whole).msg.payload.toString(), payload.toString());
});

const CASES = [
  {
    name: 'key',
    bytes: [0, 1, 0, 0, 0, 66, 0, 0, 0, 2, 0, 0, 0, 0x41],
    msg: { type: 0, name: 'inject_keycode', action: 1, keycode: 66, repeat: 2, metaState: 0x41 },
  },
  {
    name: 'text',
    bytes: [1, 0, 0, 0, 3, 0x61, 0x62, 0x63],
    msg: { type: 1, name: 'inject_text', length: 3, text: 'abc' },
  },
  {
    name: 'touch, pressure 0.5',
    bytes: [2, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 2, 0, 0x02, 0xd0, 0x05, 0x00, 0x80, 0x00, 0, 0, 0, 0, 0, 0, 0, 0],
    msg: { type: 2, name: 'inject_touch', action: 2, pointerId: '1', x: 256, y: 512, screenWidth: 720, screenHeight: 1280, pressureRaw: 0x8000, pressure: 0.5, actionButton: 0, buttons: 0 },
  },
  {
    name: 'scroll +16 / -16',
    bytes: [3, 0, 0, 0, 10, 0, 0, 0, 20, 0x02, 0xd0, 0x05, 0x00, 0x7f, 0xff, 0x80, 0x00, 0, 0, 0, 0],
    msg: { type: 3, name: 'inject_scroll', x: 10, y: 20, screenWidth: 720, screenHeight: 1280, hscrollRaw: 32767, vscrollRaw: -32768, hscroll: 16, vscroll: -16, buttons: 0 },
  },
  { name: 'back', bytes: [4, 0], msg: { type: 4, name: 'back_or_screen_on', action: 0 } },
  { name: 'get clipboard', bytes: [8, 1], msg: { type: 8, name: 'get_clipboard', copyKey: 1 } },
  {
    name: 'set clipboard',
    bytes: [9, 0, 0, 0, 0, 0, 0, 0, 5, 1, 0, 0, 0, 2, 0x68, 0x69],
    msg: { type: 9, name: 'set_clipboard', sequence: '5', paste: 1, length: 2, text: 'hi' },
  },
  { name: 'display power', bytes: [10, 1], msg: { type: 10, name: 'set_display_power', on: 1 } },
  { name: 'reset video', bytes: [17], msg: { type: 17, name: 'reset_video' } },
  { name: 'shared reset', shared: true, bytes: [23], msg: { type: 23, name: 'reset_video_shared' } },
  {
    name: 'shared stream options',
    shared: true,
    bytes: [26, 0x05, 0x00, 0x00, 0x3c, 0x00, 0x7a, 0x12, 0x00],
    msg: { type: 26, name: 'stream_options', maxSize: 1280, maxFps: 60, videoBitRate: 8000000 },
  },
];

test('control messages: known bytes decode to their fields; prefixes are incomplete', () => {
  for (const c of CASES) {
    const bytes = Buffer.from(c.bytes);
    const r = decodeControl(bytes, !!c.shared);
    assert.equal(r.used, bytes.length, c.name);
    assert.deepEqual(r.msg, c.msg, c.name);
    for (let n = 0; n < bytes.length; n++) assert.equal(decodeControl(bytes.subarray(0, n), !!c.shared).used, 0, `${c.name} prefix ${n}`);
  }
});

test('control messages the server does not know', () => {
  assert.deepEqual(decodeControl(Buffer.from([23]), false), { error: 23 });
  assert.deepEqual(decodeControl(Buffer.from([26, 0, 0, 0, 0, 0, 0, 0, 0]), false), { error: 26 });
  assert.deepEqual(decodeControl(Buffer.from([99]), true), { error: 99 });
});
