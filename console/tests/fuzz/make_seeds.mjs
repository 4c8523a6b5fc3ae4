// Writes the fuzz targets' seed corpora (corpus/<target>/) from real bytes: an H.264 clip that ffmpeg encodes,
// packetized by the simulator's RTP packetizer; ZIP packs that Info-ZIP's zip writes; the answers, messages and
// replies in the forms the simulator's services and the screen server send. Run by hand when a reader's input
// changes: node console/tests/fuzz/make_seeds.mjs [target…] (only the named targets' seeds are written when given)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { accessUnitPayloads, annexbUnits, interleaved, rtpHeader, senderReport } from '../../../sim/lib/rtp_h264_packetizer.mjs';
import { makeZip, SigningKey } from '../../../sim/lib/release_zip.mjs';
import { DEFAULT_MIRRORS } from '../../../sim/lib/vendor.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const corpus = path.join(here, 'corpus');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'fuzz-seeds-'));

const only = process.argv.slice(2);

function seed(target, name, bytes) {
  if (only.length && !only.includes(target)) return;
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

  // The same package as the drive receives it: plain, as an XAPK (manifest.json naming the inner package) and
  // as an APKS (base.apk), each bundle written by zip(1) with the package stored as is.
  const bytes = fs.readFileSync(apk);
  seed('apk_container', 'apk', bytes);
  seed('apk_container', 'xapk', zipOf('xapk', { 'manifest.json': JSON.stringify({ xapk_version: 2, package_name: 'com.example.demo',
    name: '演示应用', version_code: '42', version_name: '1.2.3', split_apks: [{ file: 'com.example.demo.apk', id: 'base' }] }),
  'com.example.demo.apk': bytes, 'icon.png': Buffer.from('not a picture') }));
  seed('apk_container', 'apks', zipOf('apks', { 'base.apk': bytes, 'toc.pb': Buffer.from([8, 1]) }));
}

// The release service's answers as the simulated one writes them: the check answer (object and array forms), the
// change log and the manifest; then a package signed by its key (the harness reads "<public key>\0<signature>").
{
  const key = new SigningKey({ keyIdHex: '112f0a0e0d1e4c5b' });
  const zip = makeZip([{ name: '.vornale-install', data: Buffer.from('') }, { name: 'vornale-console', data: Buffer.from('#!/bin/sh\n'), mode: 0o755 },
    { name: 'resources/bridge/zqw-bridge', data: Buffer.from('bridge') }]);
  const latest = { versionName: '1.5.0', versionCode: 1005000, releaseDate: '2024-06-01', notes: '修复', fileSize: zip.length,
    downloadUrl: 'https://127.0.0.1:8443/backend/vornale/app/update/package/1.zip' };
  seed('update_manifest', 'check', JSON.stringify({ hasUpdate: true, force: false, latest, note: null }));
  seed('update_manifest', 'check_array', JSON.stringify([true, true, Object.values(latest), '强制更新']));
  seed('update_manifest', 'changelog', JSON.stringify([{ versionName: '1.5.0', versionCode: 1005000, releaseDate: '2024-06-01', notes: 'a' },
    ['1.4.2', 1004002, null, null]]));
  seed('update_manifest', 'manifest', JSON.stringify({ version: '1.5.0-rc.1+7', notes: '修复', pub_date: '2024-06-01T00:00:00Z',
    platforms: { 'linux-x86_64': { url: latest.downloadUrl, signature: Buffer.from(key.sign(zip)).toString('base64') } } }));
  seed('update_manifest', 'manifest_top', JSON.stringify({ version: '2.0.0', url: latest.downloadUrl, signature: 'c2ln' }));
  const pkg = Buffer.from("the package's bytes\n");  // the package file of the harness
  seed('update_signature', 'prehashed', `${key.publicKeyText()}\0${key.sign(pkg)}`);
  seed('update_signature', 'legacy', `${key.publicKeyText()}\0${key.sign(pkg, { prehashed: false, trusted: 'timestamp:1700000000' })}`);
  seed('update_package', 'package', zip);
  seed('update_package', 'zip_tool', zipOf('install', { '.vornale-install': '', 'vornale-console': '#!/bin/sh\n', 'resources/adb-ime/vornale-ime.apk': 'apk' }));
}

// A box fetching a served package from the LAN file server; the page's upload endpoint target and Origin.
seed('lan_request', 'get', 'GET /srv-0f1e2d3c4b5a69788796a5b4c3d2e1f0/app.apk HTTP/1.1\r\nHost: 192.168.1.20:17890\r\n' +
  'User-Agent: Dalvik/2.1.0 (Linux; U; Android 12)\r\nAccept-Encoding: gzip\r\n\r\n');
seed('lan_request', 'curl', 'GET /0f1e2d3c4b5a69788796a5b4c3d2e1f0 HTTP/1.0\r\n\r\n');
seed('upload_ask', 'full', '/instance-upload?host=127.0.0.2&port=29901&name=%E6%96%87%E4%BB%B6%20a.apk' +
  '&type=application%2Fvnd.android.package-archive&timeoutMs=60000');
seed('upload_ask', 'short', '/instance-upload?host=box-1.lan&port=8000&name=photo.jpg');

// The restore's progress stream as the simulated box writes it, after a download answer's Content-Range (the
// harness reads a value up to "\\" and a character, then the stream in pieces split the same way).
{
  const frames = [{ stage: 'verify', msg: '校验', progress: 0 }, { stage: 'extract', msg: '解压', progress: 50 },
    { stage: 'restore', msg: 'restore', current: 1, total: 1 }, { stage: 'complete', msg: '恢复完成', name: 'slot-3' }];
  const stream = frames.map((f) => `data: ${JSON.stringify(f)}\n\n`).join('');
  seed('backup_restore', 'restore', `bytes 1048576-2097151/2097152\\x${stream.slice(0, 40)}\\x${stream.slice(40)}`);
  seed('backup_restore', 'error_crlf', `bytes */4096\\x: keep\r\n\r\ndata: {"stage":"error","msg":"e2fsck 失败"}\r\n\r\n`);
  seed('backup_restore', 'json_reply', ` 4096 \\x{"code":500,"message":"备份不存在"}`);
}

// The vendor's image list as the simulated vendor answers it, and a longer one with every field form.
seed('mirror_list', 'default', JSON.stringify({ code: 200, msg: 'success', data: DEFAULT_MIRRORS }));
seed('mirror_list', 'forms', JSON.stringify({ code: '200', msg: 'ok', data: [...DEFAULT_MIRRORS,
  { ...DEFAULT_MIRRORS[0], id: 2, name: 'q1-android13-V2.1.3-test', sort: '3', ttype: 'q1', os_ver: 'and13', ttype2: ['q1', 'p1_v3'], is_test: 1 },
  { ...DEFAULT_MIRRORS[0], id: '3', name: 'p1-android10-V0.9', os_ver: '10', sys_ver: '10', sort: -1 }] }));

// A parameter set as imported, then with its device data after a NUL.
{
  const params = { env: [{ name: 'ro.product.brand', value: 'samsung' }, { id: 7, description: 'ro.product.model', value: ' SM-G9900 ' },
    { name: 'build', 'ro.build.version.release': 1, value: '13' }], custom: { b: [1, 2.5, 'x'], a: null } };
  seed('profile_fingerprint', 'params', JSON.stringify(params));
  seed('profile_fingerprint', 'with_devdata', `${JSON.stringify({ z: 1, a: { c: 2, b: 1e3 } })}\0${JSON.stringify({ dev_data: { env: params.env } })}`);
}

// What adb prints for the keyboard: the filtered package dump, the input method lists, the default input method
// and the broadcasts' results, as the simulated instance's tools print them.
seed('ime_output', 'version', '    versionCode=3 minSdk=21 targetSdk=31\n');
seed('ime_output', 'not_installed', 'Unable to find package: com.vornale.adbime\n');
seed('ime_output', 'list', 'com.android.inputmethod.latin/.LatinIME\r\ncom.vornale.adbime/.AdbImeService\n');
seed('ime_output', 'broadcast', 'Broadcasting: Intent { act=com.vornale.adbime.INPUT_TEXT flg=0x400000 cmp=com.vornale.adbime/.TextReceiver (has extras) }\n' +
  'Broadcast completed: result=-1, data="OK accepted len=4"\n');
seed('ime_output', 'refused', 'Broadcast completed: result=-1, data="ime-service-not-running"\n');

// The adb server's side of the session start's commands: each connection's answer as adb's server writes it
// (a status word, texts behind four hex digits, v2 shell packets, sync replies), the answers cut apart with
// backslash escapes as FuzzedDataProvider reads them, then the command's number (the harness's table).
{
  const hex = (text) => { const b = Buffer.from(text); return Buffer.concat([Buffer.from(b.length.toString(16).padStart(4, '0')), b]); };
  const okay = Buffer.from('OKAY');
  const fail = (text) => Buffer.concat([Buffer.from('FAIL'), hex(text)]);
  const le32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32LE(n); return b; };
  const packet = (id, body) => Buffer.concat([Buffer.from([id]), le32(Buffer.from(body).length), Buffer.from(body)]);
  const stat = (mode, size) => { const b = Buffer.alloc(72); b.write('STA2'); b.writeUInt32LE(mode, 24); b.writeUInt32LE(size, 40); return b; };
  const escape = (b) => Buffer.from(b.toString('latin1').replaceAll('\\', '\\\\'), 'latin1');
  const answers = (command, ...pieces) => Buffer.concat([
    ...pieces.flatMap((p, i) => (i ? [Buffer.from('\\x'), escape(p)] : [escape(p)])), Buffer.from([command])]);
  const features = Buffer.concat([okay, hex('shell_v2,cmd,stat_v2,ls_v2,fixed_push_mkdir,apex,abb,fixed_push_symlink_timestamp,abb_exec')]);
  seed('adb_server', 'get_state', answers(0, Buffer.concat([okay, hex('device')])));
  seed('adb_server', 'get_state_missing', answers(0, fail("device '127.0.0.2:5555' not found")));
  seed('adb_server', 'connect', answers(1, Buffer.concat([okay, hex('connected to 127.0.0.2:5555')])));
  seed('adb_server', 'forward_list', answers(2, Buffer.concat([okay,
    hex('127.0.0.2:5555 tcp:27183 localabstract:scrcpy_00004010\n127.0.0.2:5555 tcp:27184 localabstract:scrcpy_00004010_ctrl')])));
  seed('adb_server', 'forward', answers(3, Buffer.concat([okay, okay, okay, hex('27183')])));
  seed('adb_server', 'forward_remove', answers(4, Buffer.concat([okay, okay, okay])));
  seed('adb_server', 'reverse_refused', answers(5, Buffer.concat([okay, fail('cannot bind listener: Address already in use')])));
  seed('adb_server', 'reverse_remove', answers(6, Buffer.concat([okay, okay, okay])));
  seed('adb_server', 'shell', answers(7, features, Buffer.concat([okay, okay, packet(1, 'ok\n'), packet(2, 'warning\n'), packet(3, [0])])));
  seed('adb_server', 'size_probe', answers(8, features, Buffer.concat([okay, okay, stat(0o100644, 61234)])));
  seed('adb_server', 'push', answers(9, features, Buffer.concat([okay, okay, stat(0o40771, 4096), okay, le32(0)])));
}

// What adb prints for the forwards a session start reads, and `dumpsys package` as the simulated instance
// prints it (with a hidden system package's second version).
seed('adb_output', 'forward_list', '127.0.0.2:5555 tcp:27183 localabstract:scrcpy_00004010\n' +
  '127.0.0.2:5555 tcp:27184 localabstract:scrcpy_00004010_ctrl\r\n127.0.0.3:5555 tcp:27185 localabstract:scrcpy_00004010\n');
seed('adb_output', 'forward_port', '27183\n');
seed('adb_output', 'dumpsys', 'Packages:\n  Package [com.example.demo] (5d3f2a1):\n    userId=10123\n' +
  '    versionCode=42 minSdk=21 targetSdk=31\n    versionName=1.2.3\n  Hidden system packages:\n' +
  '  Package [com.example.demo] (1a2b3c4):\n    versionCode=1 minSdk=21 targetSdk=31\n');

// A controlling RTSP viewer's messages as the page sends them (its canvas, a touch, a swipe, a key, a text, a
// key frame ask), then the viewer's and a fan-out target's canvases (the harness reads them from the end).
{
  const canvases = Buffer.from([0x02, 0xd0, 0x05, 0x00, 0x04, 0x38, 0x07, 0x80]);
  const message = (m) => Buffer.concat([Buffer.from(JSON.stringify(m)), canvases]);
  seed('rtsp_control', 'canvas', message({ op: 'canvas', w: 1280, h: 720 }));
  seed('rtsp_control', 'touch', message({ op: 'touch', x: 640, y: 360, targets: ['127.0.0.3:9000', '127.0.0.4:9000'] }));
  seed('rtsp_control', 'swipe', message({ op: 'swipe', x1: 10, y1: 700, x2: 1270, y2: 20 }));
  seed('rtsp_control', 'key', message({ op: 'key', key: 6 }));
  seed('rtsp_control', 'text', message({ op: 'text', text: '你好，世界 — a text longer than one packet holds, cut on characters' }));
  seed('rtsp_control', 'keyframe', message({ op: 'keyframe' }));
}

fs.rmSync(scratch, { recursive: true, force: true });
