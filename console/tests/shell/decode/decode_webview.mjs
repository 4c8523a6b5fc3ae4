// The viewer's decoding path in WebKitGTK's own web view (MiniBrowser, the same engine the console embeds):
// recorded H.264 and H.265 streams made by ffmpeg, fed to the viewer's decoder. Run under
//   dbus-run-session -- xvfb-run -a node decode_webview.mjs --esbuild <bin> --browser <MiniBrowser>
// The page is served from loopback only.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from '../e2e/loopback.mjs';
import { cliArgs, Tally } from '../e2e/run_support.mjs';
import { Driver } from '../e2e/webdriver_client.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const args = cliArgs();
const tally = new Tally();
const check = tally.check;

// 60 frames of ffmpeg's test pattern at 720x1280, a keyframe every 30.
function record(dir, name, codecArgs) {
  const file = path.join(dir, name);
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=720x1280:rate=30',
    '-frames:v', '60', '-pix_fmt', 'yuv420p', ...codecArgs, file], { timeout: 60000 });
  if (r.status !== 0) throw new Error(`ffmpeg ${name}: ${r.stderr}`);
  return fs.readFileSync(file).toString('base64');
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornale-decode-'));
  const built = spawnSync(args.esbuild, [path.join(HERE, 'decode_page.ts'), '--bundle', '--format=iife', `--outfile=${dir}/page.js`], { encoding: 'utf8' });
  if (built.status !== 0) throw new Error(built.stderr);
  fs.writeFileSync(path.join(dir, 'index.html'), '<!doctype html><html><body><script src="page.js"></script></body></html>');
  const x264 = ['-c:v', 'libx264', '-profile:v', 'high', '-g', '30', '-bsf:v', 'h264_mp4toannexb', '-f', 'h264'];
  const streams = {
    h264: record(dir, 'a.h264', [...x264, '-x264-params', 'colormatrix=bt709:colorprim=bt709:transfer=bt709']),
    // The same pictures, the colour description saying matrix_coefficients 0.
    h264rgb: record(dir, 'b.h264', [...x264, '-x264-params', 'colormatrix=GBR:colorprim=bt709:transfer=bt709']),
    h265: record(dir, 'c.h265', ['-c:v', 'libx265', '-x265-params', 'log-level=none:keyint=30', '-f', 'hevc']),
  };
  const server = http.createServer((req, res) => {
    const f = path.join(dir, req.url === '/' ? 'index.html' : path.basename(req.url));
    if (!fs.existsSync(f)) {
      res.statusCode = 404;
      return res.end();
    }
    res.setHeader('Content-Type', f.endsWith('.js') ? 'text/javascript' : 'text/html');
    res.end(fs.readFileSync(f));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const d = new Driver(await freePort(), 120000);
  const driver = spawn(args.driver || 'WebKitWebDriver', [`--port=${d.port}`], { stdio: ['ignore', 'inherit', 'inherit'] });
  try {
    await d.waitFor('the driver', () => d.request('GET', '/status', undefined, 2000).then((s) => s && s.ready), 15000);
    await d.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary: args.browser, args: ['--automation'] } } });
    await d.wd('POST', '/url', { url: `http://127.0.0.1:${server.address().port}/` });
    const run = async (stream, codec, form, restartAt = 0) =>
      (await d.run('return await window.decodeRecorded(arguments[0], arguments[1], arguments[2] || undefined, arguments[3]);', streams[stream], codec, form || null, restartAt)).ok;
    const support = (await d.run(`const q = (c) => VideoDecoder.isConfigSupported({ codec: c }).then((r) => r.supported, () => false);
      return { avc: await q('avc1.64001F'), hevc: await q('hev1.1.6.L93.90') };`)).ok;
    console.log('web view decoders:', JSON.stringify(support));

    const probed = await run('h264', 'h264');
    console.log('H.264, probed form:', JSON.stringify(probed));
    check('H.264 paints in the probed chunk form with the display size', probed.painted > 20 && probed.first?.join('x') === '720x1280', probed);
    for (const form of ['annexb', 'avc']) {
      const r = await run('h264', 'h264', form);
      console.log(`H.264 as ${form}: painted ${r.painted}, errors ${JSON.stringify(r.errors)}`);
    }
    // The stream goes away mid-picture with units still queued, then starts again: one more first frame, from the new stream.
    const again = await run('h264', 'h264', null, 40);
    check('a restarted stream paints and calls the first-frame hook once more, not for the old stream\'s leftovers',
      again.hooksBeforeRestart === 1 && again.hooks === 2 && again.painted - again.paintedBeforeRestart > 20, again);
    const rgb = await run('h264rgb', 'h264');
    const near = rgb.mean.every((v, i) => Math.abs(v - probed.mean[i]) <= 6);
    check('a stream declaring matrix_coefficients 0 decodes after the rewrite and paints like its BT.709 twin', rgb.painted > 20 && near, { rgb: rgb.mean, bt709: probed.mean });
    const hevc = await run('h265', 'h265');
    console.log('H.265:', JSON.stringify(hevc));
    if (support.hevc) check('H.265 configures and paints', hevc.painted > 20 && hevc.first?.join('x') === '720x1280', hevc);
    else check('H.265 that the web view cannot decode reports an error text', hevc.errors.length > 0, hevc);
  } catch (e) {
    check('the run ends without an exception', false, e && e.stack ? e.stack : String(e));
  } finally {
    await d.stop().catch(() => {});
    driver.kill();
    server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  tally.finish();
}

main();
