// Writes the fuzz targets' seed corpora (corpus/<target>/) from real bytes: an H.264 clip that ffmpeg encodes,
// packetized by the simulator's RTP packetizer; ZIP packs that Info-ZIP's zip writes; the answers, messages and
// replies in the forms the simulator's services and the screen server send. Run by hand when a reader's input
// changes: node console/tests/fuzz/make_seeds.mjs
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { accessUnitPayloads, annexbUnits, interleaved, rtpHeader, senderReport } from '../../../sim/lib/rtp_h264_packetizer.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const corpus = path.join(here, 'corpus');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'fuzz-seeds-'));

function seed(target, name, bytes) {
  const dir = path.join(corpus, target);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, name), typeof bytes === 'string' ? Buffer.from(bytes) : bytes);
}
const u16 = (n) => { const b = Buffer.alloc(2); b.writeUInt16BE(n); return b; };
const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };
const u64 = (n) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; };

// An H.264 clip: 3 frames, Baseline with cropping (an odd size), and a High-profile one.
function clip(size, profile) {
  const out = path.join(scratch, `${size}-${profile}.h264`);
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `testsrc=size=${size}:rate=30`, '-frames:v', '3',
    '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-profile:v', profile, '-g', '2', '-bsf:v', 'h264_mp4toannexb', '-f', 'h264', '-y', out]);
  return fs.readFileSync(out);
}
const baseline = clip('70x46', 'baseline');
const high = clip('64x48', 'high');
const startCode = Buffer.from([0, 0, 0, 1]);
const nalsOf = (buf) => annexbUnits(buf);
const configOf = (buf) => Buffer.concat(nalsOf(buf).filter((u) => [7, 8].includes(u[0] & 0x1f)).flatMap((u) => [startCode, u]));

// SPS and codec configurations.
for (const [name, buf] of [['baseline', baseline], ['high', high]]) {
  const sps = nalsOf(buf).find((u) => (u[0] & 0x1f) === 7);
  seed('sps', `${name}_sps_rbsp`, sps.subarray(1));
  seed('sps', `${name}_config_annexb`, configOf(buf));
}

// RTP over the RTSP connection: interleaved frames of the packetized clip (STAP-A, FU-A with a small MTU),
// an RTCP report on channel 1 and a text answer in between.
for (const [name, buf, mtu] of [['baseline_stap', baseline, 1400], ['high_fua', high, 200]]) {
  const frames = [];
  let seq = 1;
  const units = nalsOf(buf);
  const groups = [];
  for (const u of units) {
    const t = u[0] & 0x1f;
    if (t === 7 || t === 8 || groups.length === 0 || (groups.at(-1).some((g) => [1, 5].includes(g[0] & 0x1f)))) groups.push([]);
    groups.at(-1).push(u);
  }
  groups.forEach((g, i) => {
    const payloads = accessUnitPayloads(g, { mtu });
    payloads.forEach((p, k) => {
      const h = rtpHeader({ seq: seq++, timestamp: 3000 * i, ssrc: 0x1234, marker: k === payloads.length - 1 });
      frames.push(interleaved(0, Buffer.concat([h, p])));
    });
    if (i === 0) frames.push(interleaved(1, senderReport({ ssrc: 0x1234, timestamp: 0, packets: 1, octets: 100 })));
    if (i === 1) frames.push(Buffer.from('RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n'));
  });
  seed('rtp_h264', name, Buffer.concat(frames));
}

// RTSP answers as the simulated box's server writes them.
const rtspReply = (status, reason, cseq, headers, body = null) => {
  const lines = [`RTSP/1.0 ${status} ${reason}`, `CSeq: ${cseq}`, ...headers];
  if (body !== null) lines.push(`Content-Length: ${body.length}`);
  const head = Buffer.from(lines.join('\r\n') + '\r\n\r\n');
  return body !== null ? Buffer.concat([head, body]) : head;
};
const sprop = nalsOf(configOf(baseline)).map((u) => u.toString('base64')).join(',');
const sdp = ['v=0', 'o=- 0 0 IN IP4 127.0.0.1', 's=desktop', 't=0 0', 'a=control:*', 'm=video 0 RTP/AVP 96',
  'c=IN IP4 0.0.0.0', 'a=rtpmap:96 H264/90000',
  `a=fmtp:96 packetization-mode=1;profile-level-id=42e01f;sprop-parameter-sets=${sprop}`, 'a=framesize:96 718-1270',
  'a=control:stream=0', 'm=lgcmd 0 RTP/AVP 97', 'a=rtpmap:97 lgcmd/1000', 'a=control:stream=1'].join('\r\n') + '\r\n';
seed('sdp', 'desktop', sdp);
seed('sdp', 'no_video', 'v=0\r\ns=desktop\r\nm=lgcmd 0 RTP/AVP 97\r\na=control:stream=1\r\n');
seed('rtsp_response', 'options', rtspReply(200, 'OK', 1, ['Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, GET_PARAMETER']));
seed('rtsp_response', 'challenge', rtspReply(401, 'Unauthorized', 2,
  ['WWW-Authenticate: Digest realm="LIVE555 Streaming Media", nonce="5c2a9d0e77f1"']));
seed('rtsp_response', 'describe', rtspReply(200, 'OK', 3,
  ['Content-Base: rtsp://127.0.0.1:554/desktop/', 'Content-Type: application/sdp'], Buffer.from(sdp)));
seed('rtsp_response', 'setup_after_frame', Buffer.concat([interleaved(2, Buffer.from('chaff before the answer')),
  rtspReply(200, 'OK', 4, ['Transport: RTP/AVP/TCP;unicast;interleaved=0-1', 'Session: 8A3F21C4;timeout=65'])]));

// The screen server's video stream: codec id, session packet, configuration packet, media packets.
const packet = (config, payload) => Buffer.concat([u64(config ? 1n << 62n : 1000), u32(payload.length), payload]);
const session = Buffer.concat([Buffer.from([0x80, 0, 0, 1]), u32(720), u32(1280)]);
const media = nalsOf(baseline).filter((u) => ![7, 8].includes(u[0] & 0x1f)).map((u) => packet(false, Buffer.concat([startCode, u])));
seed('stream_head', 'h264', Buffer.concat([Buffer.from('h264'), session, packet(true, configOf(baseline)), ...media]));
// The shared resident server's 97-byte header: device name, codec id, "Y41S", version 1, audio flag, then max
// size, max fps, bit rate, width and height.
{
  const h = Buffer.alloc(97);
  Buffer.from('SimPhone').copy(h, 1);
  Buffer.from('h264').copy(h, 65);
  Buffer.from('Y41S').copy(h, 69);
  h.writeUInt16BE(1, 73);
  h.writeUInt16BE(1, 75);
  [1280, 60, 8000000, 720, 1280].forEach((v, i) => h.writeUInt32BE(v, 77 + 4 * i));
  seed('stream_head', 'shared_header', Buffer.concat([h, packet(true, configOf(baseline)), ...media]));
}
seed('stream_head', 'disabled', Buffer.from([0, 0, 0, 0]));

// Device messages: a clipboard text, its acknowledgement, a UHID output report.
const text = Buffer.from('剪贴板 clipboard');
seed('device_msg', 'clipboard_ack_uhid', Buffer.concat([Buffer.from([0]), u32(text.length), text,
  Buffer.from([1]), u64(7), Buffer.from([2]), u16(1), u16(3), Buffer.from([1, 2, 3])]));

// adb's outputs: the fixtures the adb tests read, then a few more as adb prints them (stdout NUL stderr).
for (const f of fs.readdirSync(path.join(here, '..', 'stream', 'fixtures'))) {
  const bytes = fs.readFileSync(path.join(here, '..', 'stream', 'fixtures', f));
  seed('adb_text', f, f.endsWith('.stderr') ? Buffer.concat([Buffer.from([0]), bytes]) : bytes);
}
seed('adb_text', 'device', 'device\n\0');
seed('adb_text', 'stat_size', '4194304\n\0');
seed('adb_text', 'target_v6', '[::1]:5555\0');

// The bridge: request lines, then relayed control messages; its replies as the console reads them.
seed('bridge_control', 'ping_then_relay', Buffer.concat([Buffer.from('{"v":1,"op":"ping"}\n{"v":1,"op":"open","args":{"maxSize":1280,"maxFps":60,"videoBitRate":8000000,"videoCodec":"h264","audio":false}}\n'),
  Buffer.from([4, 0, 0, 0, 3]), Buffer.from([0, 0, 0, 66, 0, 0, 0, 0]), Buffer.from([8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x68, 0x69])]));
seed('bridge_control', 'unknown_op', '{"op":"dance"}\n  {"op": "ping"}  \r\n');
seed('bridge_reply', 'ping', '{"v":1,"ok":true,"bridge":"0.1.0","session":"idle","clients":0,"sessions":0,"bytesOut":0}\n');
seed('bridge_reply', 'open_shared', '{"v":1,"ok":true,"session":"shared","clients":2,"deviceName":"SM-G9900"}\n');
seed('bridge_reply', 'refused', '{"v":1,"ok":false,"err":"ERR_BUSY","msg":"忙"}\n');

// The viewer relay: request targets and control messages as the viewer page sends them.
seed('relay_request', 'master', '/stream?device=127.0.0.2%3A5555&role=master&maxSize=1280&maxFps=60&bitRate=8000000&audio=1');
seed('relay_request', 'direct', '/stream?device=127.0.0.2:5555&role=viewer&directVideo=27183&directControl=27184&identity=%E4%B8%AD');
seed('relay_request', 'rtsp', '/stream?device=10.0.0.2&engine=rtsp&ctrlPort=9000');
seed('relay_control', 'touch', '{"type":"touch","action":"down","x":100,"y":200,"screenWidth":720,"screenHeight":1280,"pointerId":0,"pressure":1,"targets":["127.0.0.3:5555"]}');
seed('relay_control', 'key', '{"type":"key","action":"up","keycode":4,"repeat":0,"metastate":0}');
seed('relay_control', 'text_resize', '{"type":"text","text":"你好"}');
seed('relay_control', 'resize', '{"type":"resize","maxSize":720,"maxFps":30,"bitRate":4000000}');
seed('relay_control', 'scroll', '{"type":"scroll","x":10,"y":10,"screenWidth":720,"screenHeight":1280,"hScroll":0,"vScroll":-1,"buttons":0}');

// JSON as the pages and peers write it; a page's call arguments.
seed('strict_json', 'object', '{"a":[1,2.5,-3,true,false,null],"b":{"c":"\\u4e2d\\ud83d\\ude00"},"d":18446744073709551615}');
seed('strict_json', 'nested', '[[[[[[[[{"k":"v"}]]]]]]]]');
seed('command_args', 'proxy_form', JSON.stringify({ request: { baseUrl: 'http://127.0.0.2:8000', method: 'POST', path: '/upload',
  headers: { 'X-A': 'b' }, form: { fields: [{ name: 'a', value: 'b' }], files: [{ fieldName: 'file', filename: 'x.apk',
    dataB64: 'UEsDBA==', contentType: 'application/vnd.android.package-archive; charset="x"' }] }, timeoutMs: 5000 } }));
seed('command_args', 'proxy_json', JSON.stringify({ request: { baseUrl: 'https://box:8000/', method: 'GET', path: '/info', headers: {}, json: { a: 1 } } }));
seed('command_args', 'sse_host', JSON.stringify({ request: { baseUrl: 'http://127.0.0.2:8000', path: '/events', method: 'GET', headers: {}, body: null },
  host: { ip: '127.0.0.2', port: 8000, name: 'box', label: 'API', deviceId: 'd1' }, id: 3, name: 'n', ratio: 0.5, onEvent: '__CHANNEL__:7' }));

// Event streams as the boxes send them.
seed('sse_cut', 'events', 'data: {"a":1}\n\n: keep-alive\r\n\r\nevent: progress\ndata: 50\r\rdata: last');

// Replies: the member service, the vendor service (GBK), the boxes (scan info, automation agent).
seed('member_reply', 'ok', Buffer.concat([u16(200), Buffer.from('{"code":0,"msg":"成功","data":{"token":"t","expire":3600}}')]));
seed('member_reply', 'refused', Buffer.concat([u16(200), Buffer.from('{"code":401,"message":"登录已过期"}')]));
seed('member_reply', 'server_error', Buffer.concat([u16(502), Buffer.from('<html>Bad Gateway</html>')]));
const gbk = execFileSync('iconv', ['-f', 'UTF-8', '-t', 'GBK'], { input: '{"code":0,"msg":"余额不足","data":[{"id":1,"id":2}]}' });
seed('vendor_reply', 'gbk', Buffer.concat([Buffer.from('text/html; charset=GBK\n'), gbk]));
seed('vendor_reply', 'utf8', 'application/json;charset=utf-8\n{"code":1,"msg":"ok","data":{"balance":"12.50"}}');
seed('box_reply', 'info', Buffer.concat([u16(200), Buffer.from(JSON.stringify({ code: 0, msg: 'success', data: { device_id: 'box1',
  model: 'Q1', version: '1.2.3', hwaddr: '02:00:00:00:00:01', cpuload: 12, cputemp: 40, memtotal: 8000, memuse: 2000, mmctotal: 64000, mmcuse: 100 } }))]));
seed('box_reply', 'agent', Buffer.concat([u16(200), Buffer.from('{"code":200,"message":"ok","data":"Physical size: 720x1280\\nOverride size: 540x960"}')]));

// ZIP packs written by zip(1).
function zipOf(name, files) {
  const dir = path.join(scratch, name);
  for (const [p, body] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, p)), { recursive: true });
    fs.writeFileSync(path.join(dir, p), body);
  }
  const out = path.join(scratch, `${name}.zip`);
  execFileSync('zip', ['-qr', '-X', out, '.'], { cwd: dir });
  return fs.readFileSync(out);
}
seed('model_pack', 'pack', zipOf('model', { 'SM-G9900/display.json': JSON.stringify({ modes: [{ width: 1080, height: 2400, fps: 120 }], dpi: 420 }) }));
seed('model_pack', 'metrics', zipOf('metrics', { 'display.json': JSON.stringify({ realMetrics: { widthPixels: 720, heightPixels: 1280, densityDpi: 320 } }) }));
seed('profile_pack', 'pack', zipOf('profile', { 'system/build.prop': 'ro.product.model=SM-G9900\nro.build.version.sdk=33\n',
  'cfg.json': '{"model":"SM-G9900","androidVer":13}', 'fingerprint': 'x' }));

// A package that aapt compiles: its manifest (first byte 0) and resource table (first byte 1).
{
  const dir = path.join(scratch, 'apk');
  fs.mkdirSync(path.join(dir, 'res', 'values'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'AndroidManifest.xml'), '<manifest xmlns:android="http://schemas.android.com/apk/res/android" ' +
    'package="com.example.demo" android:versionCode="42" android:versionName="1.2.3"><uses-sdk android:minSdkVersion="21" ' +
    'android:targetSdkVersion="30"/><application android:label="@string/app_name"/></manifest>');
  fs.writeFileSync(path.join(dir, 'res', 'values', 'strings.xml'), '<resources><string name="app_name">演示应用</string></resources>');
  const apk = path.join(scratch, 'demo.apk');
  execFileSync('aapt', ['package', '-f', '-M', path.join(dir, 'AndroidManifest.xml'), '-S', path.join(dir, 'res'),
    '-I', '/usr/share/android-framework-res/framework-res.apk', '-F', apk]);
  const entry = (name) => execFileSync('unzip', ['-p', apk, name]);
  seed('android_package', 'manifest', Buffer.concat([Buffer.from([0]), entry('AndroidManifest.xml')]));
  seed('android_package', 'resources_table', Buffer.concat([Buffer.from([1]), entry('resources.arsc')]));
}

fs.rmSync(scratch, { recursive: true, force: true });
