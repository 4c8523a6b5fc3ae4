// The box's RTSP server and UDP control service: Digest on every request, the SDP, interleaved-only SETUP, the
// packetized clip (ffmpeg decodes what arrives), and the control datagrams' log.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { Sim } from '../lib/sim.mjs';
import { accessUnitPayloads, annexbUnits, fuA } from '../lib/rtp_h264_packetizer.mjs';
import { freePort, until } from './helpers.mjs';

const sim = await Sim.start({});
const box = await sim.createBox({ apiPort: await freePort() });
const inst = await sim.createInstance(box.id, { slot: 1, knobs: { rtsp: { user: 'abcd', password: 'wxyz' } } });
after(() => sim.stop());

const REALM = 'LIVE555 Streaming Media';
const md5 = (s) => crypto.createHash('md5').update(s).digest('hex');
const base = `rtsp://${box.ip}:${inst.base + 3}/desktop`;

// A minimal RTSP client: requests one at a time; interleaved frames are collected beside the answers.
class Client {
  constructor() {
    this.buf = Buffer.alloc(0);
    this.frames = [];
    this.waiters = [];
  }
  async open() {
    this.sock = net.connect(inst.base + 3, box.ip);
    await new Promise((r, j) => { this.sock.once('connect', r); this.sock.once('error', j); });
    this.sock.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); this.pump(); });
  }
  pump() {
    for (;;) {
      if (this.buf.length && this.buf[0] === 0x24) {
        if (this.buf.length < 4) return;
        const n = this.buf.readUInt16BE(2);
        if (this.buf.length < 4 + n) return;
        this.frames.push({ channel: this.buf[1], data: this.buf.subarray(4, 4 + n) });
        this.buf = this.buf.subarray(4 + n);
        continue;
      }
      const end = this.buf.indexOf('\r\n\r\n');
      if (end < 0 || !this.waiters.length) return;
      const head = this.buf.subarray(0, end).toString();
      const len = Number(/Content-Length: (\d+)/.exec(head)?.[1] || 0);
      if (this.buf.length < end + 4 + len) return;
      const body = this.buf.subarray(end + 4, end + 4 + len).toString();
      this.buf = this.buf.subarray(end + 4 + len);
      this.waiters.shift()({ head, body, status: Number(head.split(' ')[1]) });
    }
  }
  request(method, uri, cseq, headers = [], { nonce, user = 'abcd', password = 'wxyz' } = {}) {
    const h = [`${method} ${uri} RTSP/1.0`, `CSeq: ${cseq}`, ...headers];
    if (nonce !== undefined) {
      const resp = md5(`${md5(`${user}:${REALM}:${password}`)}:${nonce}:${md5(`${method}:${uri}`)}`);
      h.push(`Authorization: Digest username="${user}", realm="${REALM}", nonce="${nonce}", uri="${uri}", response="${resp}"`);
    }
    const p = new Promise((r) => this.waiters.push(r));
    this.sock.write(h.join('\r\n') + '\r\n\r\n');
    this.pump();
    return p;
  }
}

test('packetizer: single units, STAP-A for small neighbours, FU-A above the MTU', () => {
  const sps = Buffer.from([0x67, 1, 2, 3]);
  const pps = Buffer.from([0x68, 4]);
  const idr = Buffer.concat([Buffer.from([0x65]), Buffer.alloc(3000, 7)]);
  const payloads = accessUnitPayloads([sps, pps, idr], { mtu: 1400 });
  assert.equal(payloads[0][0] & 0x1f, 24);
  assert.equal(payloads.length, 1 + fuA(idr, 1400).length);
  const rebuilt = Buffer.concat([Buffer.from([0x65]), ...payloads.slice(1).map((p) => p.subarray(2))]);
  assert.deepEqual(rebuilt, idr);
  assert.equal(payloads[1][1] & 0x80, 0x80);
  assert.equal(payloads.at(-1)[1] & 0x40, 0x40);
  assert.deepEqual(annexbUnits(Buffer.from([0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2])).map((u) => [...u]), [[0x67, 1], [0x68, 2]]);
});

test('Digest on every request, SDP, interleaved SETUP, PLAY streams a clip ffmpeg decodes at 718x1270', async () => {
  const c = new Client();
  await c.open();
  const first = await c.request('DESCRIBE', base, 1, ['Accept: application/sdp']);
  assert.equal(first.status, 401);
  const nonce = /nonce="([^"]+)"/.exec(first.head)[1];
  assert.equal((await c.request('DESCRIBE', base, 2, [], { nonce, password: 'nope' })).status, 401);
  const d = await c.request('DESCRIBE', base, 3, ['Accept: application/sdp'], { nonce });
  assert.equal(d.status, 200);
  assert.match(d.body, /m=video 0 RTP\/AVP 96/);
  assert.match(d.body, /a=control:stream=0/);
  assert.match(d.body, /m=lgcmd/);
  const sprop = /sprop-parameter-sets=([^;\r\n]+)/.exec(d.body)[1];
  assert.equal((await c.request('SETUP', `${base}/stream=0`, 4, ['Transport: RTP/AVP;unicast;client_port=5000-5001'], { nonce })).status, 461);
  const s = await c.request('SETUP', `${base}/stream=0`, 5, ['Transport: RTP/AVP/TCP;unicast;interleaved=0-1'], { nonce });
  assert.equal(s.status, 200);
  const session = /Session: ([^;\r\n]+);timeout=65/.exec(s.head)[1];
  assert.equal((await c.request('PLAY', `${base}/`, 6, [`Session: ${session}`], { nonce })).status, 200);
  await until(() => c.frames.filter((f) => f.channel === 0).length > 200, { timeout: 20000 });
  // Depacketize channel 0 back to Annex-B and let ffmpeg decode it.
  const out = [Buffer.concat(sprop.split(',').map((p) => Buffer.concat([Buffer.from([0, 0, 0, 1]), Buffer.from(p, 'base64')])))];
  let fu = null;
  for (const f of c.frames.filter((x) => x.channel === 0)) {
    const p = f.data.subarray(12);
    const type = p[0] & 0x1f;
    if (type >= 1 && type <= 23) out.push(Buffer.from([0, 0, 0, 1]), p);
    else if (type === 24) {
      for (let o = 1; o + 2 <= p.length;) { const n = p.readUInt16BE(o); out.push(Buffer.from([0, 0, 0, 1]), p.subarray(o + 2, o + 2 + n)); o += 2 + n; }
    } else if (type === 28) {
      if (p[1] & 0x80) fu = [Buffer.from([(p[0] & 0xe0) | (p[1] & 0x1f)])];
      fu.push(p.subarray(2));
      if (p[1] & 0x40) out.push(Buffer.from([0, 0, 0, 1]), ...fu);
    }
  }
  assert.ok(c.frames.some((f) => f.channel === 1), 'a sender report on channel 1');
  const file = path.join(os.tmpdir(), `sim-rtsp-${process.pid}.h264`);
  fs.writeFileSync(file, Buffer.concat(out));
  const probe = spawnSync('ffprobe', ['-v', 'error', '-f', 'h264', '-show_entries', 'stream=width,height', '-of', 'csv=p=0', file], { encoding: 'utf8' });
  fs.rmSync(file, { force: true });
  assert.equal(probe.stdout.trim(), '718,1270');
  const t = await c.request('TEARDOWN', `${base}/`, 7, [`Session: ${session}`], { nonce });
  assert.equal(t.status, 200);
  const log = inst.readLogs('rtsp');
  assert.deepEqual(log.map((e) => [e.method, e.cseq, e.digest]), [
    ['DESCRIBE', 1, 'missing'], ['DESCRIBE', 2, 'bad-response'], ['DESCRIBE', 3, 'ok'], ['SETUP', 4, 'ok'],
    ['SETUP', 5, 'ok'], ['PLAY', 6, 'ok'], ['TEARDOWN', 7, 'ok']]);
  assert.ok(inst.readLogs('rtsp-conn').some((e) => e.event === 'teardown'));
});

test('UDP control service logs pointer, key and text datagrams', async () => {
  const s = dgram.createSocket('udp4');
  const send = (b) => new Promise((r) => s.send(b, inst.base + 4, box.ip, r));
  const touch = Buffer.alloc(20);
  touch.writeUInt16BE(20, 0); touch[2] = 2; touch[4] = 1; touch[5] = 1;
  touch.writeUInt16BE(83, 8); touch.writeUInt16BE(60, 10); touch.writeUInt16BE(798, 16); touch.writeUInt16BE(480, 18);
  await send(touch);
  await send(Buffer.from('000c060000000101' + '00000006', 'hex'));
  const text = Buffer.alloc(64);
  text.writeUInt16BE(64, 0); text[2] = 5; text.writeUInt16BE(6, 4); Buffer.from('你好').copy(text, 6);
  await send(text);
  s.close();
  const log = await until(() => { const l = inst.readLogs("box-control"); return l.length === 3 && l; });
  assert.deepEqual(log.map((e) => [e.type, e.action ?? e.code ?? e.text]), [['pointer', 'down'], ['key', 6], ['text', '你好']]);
  assert.equal(log[0].x, 83);
  assert.equal(log[0].width, 798);
  assert.equal(log[1].bytes, '000c06000000010100000006');
});
