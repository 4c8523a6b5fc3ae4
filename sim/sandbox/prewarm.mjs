// Makes the test media for the given sizes ahead of time: node prewarm.mjs CACHE_DIR WxH@FPS[:h265]...
import * as media from './media.mjs';

const [cacheDir, ...sizes] = process.argv.slice(2);
await media.audio(cacheDir);
for (const s of sizes) {
  const m = /^(\d+)x(\d+)@(\d+)(?::(h264|h265))?$/.exec(s);
  if (!m) throw new Error(`bad size ${s}, expected WxH@FPS or WxH@FPS:h265`);
  await media.video(cacheDir, Number(m[1]), Number(m[2]), Number(m[3]), m[4] || 'h264');
}
