// The test media's split into access units: a server start reads it from the index kept beside the stream,
// which must give exactly what a scan of the stream gives, and a stale index is made again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as media from '../sandbox/media.mjs';

function sameUnits(a, b) {
  assert.ok(a.config.equals(b.config), 'configuration');
  assert.equal(a.frames.length, b.frames.length, 'frame count');
  a.frames.forEach((f, i) => {
    assert.equal(f.key, b.frames[i].key, `key flag of frame ${i}`);
    assert.ok(f.data.equals(b.frames[i].data), `bytes of frame ${i}`);
  });
}

test('the stored split equals a scan, and a split for another stream is made again', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'simmedia-'));
  try {
    for (const codec of ['h264', 'h265']) {
      const made = await media.video(dir, 64, 64, 10, codec);
      const file = path.join(dir, `testsrc-v2-64x64-10.${codec}`);
      const index = `${file}.units.json`;
      assert.ok(fs.existsSync(index), `${codec}: the split is stored`);
      const scanned = (codec === 'h265' ? media.h265Packets : media.h264Packets)(fs.readFileSync(file));
      assert.ok(scanned.frames.length > 0);
      sameUnits(made, scanned);
      sameUnits(await media.video(dir, 64, 64, 10, codec), scanned);
      // An index of another length belongs to another stream: it is not used, and it is made again.
      const stale = JSON.parse(fs.readFileSync(index, 'utf8'));
      fs.writeFileSync(index, JSON.stringify({ ...stale, length: stale.length + 1, frames: [] }));
      sameUnits(await media.video(dir, 64, 64, 10, codec), scanned);
      assert.equal(JSON.parse(fs.readFileSync(index, 'utf8')).length, stale.length);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a lock left by a maker that was killed mid-encode is taken over, not waited out', { timeout: 60000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'simmedia-'));
  try {
    // What a killed maker leaves: its lock, fresh, and nobody refreshing it.
    const file = path.join(dir, 'testsrc-v2-64x64-10.h264');
    fs.mkdirSync(`${file}.lock`);
    const made = await media.video(dir, 64, 64, 10, 'h264');
    assert.ok(made.frames.length > 0);
    assert.ok(!fs.existsSync(`${file}.lock`));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
