// Makes the test media for the given sizes ahead of time: node prewarm.mjs CACHE_DIR WxH@FPS...
import * as media from './media.mjs';

const [cacheDir, ...sizes] = process.argv.slice(2);
await media.audio(cacheDir);
for (const s of sizes) {
  const m = /^(\d+)x(\d+)@(\d+)$/.exec(s);
  if (!m) throw new Error(`bad size ${s}, expected WxH@FPS`);
  await media.video(cacheDir, Number(m[1]), Number(m[2]), Number(m[3]));
}
