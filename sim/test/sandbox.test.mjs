// The sandbox start: a bwrap that reports its child and then fails to set the namespaces up (as it does under
// load) is started again, and a sandbox is entered only once it is ready.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { isParentInProc, Sandbox } from '../lib/sandbox.mjs';

// A stand-in for bwrap, first on PATH: its first `failures` starts report a child (itself, which starts no
// command) and exit as bwrap does when the new namespace's loopback cannot be set up; later starts are the real
// bwrap's.
function flakyBwrap(dir, failures) {
  const failing = path.join(dir, 'failing.mjs');
  fs.writeFileSync(failing, `
import fs from 'node:fs';
fs.writeSync(3, JSON.stringify({ 'child-pid': process.pid }));
setTimeout(() => { process.stderr.write('bwrap: loopback: Failed RTM_NEWADDR: No child processes\\n'); process.exit(1); }, 200);
`);
  const count = path.join(dir, 'starts');
  fs.writeFileSync(path.join(dir, 'bwrap'), `#!/bin/sh
n=$(cat ${count} 2>/dev/null || echo 0)
echo $((n + 1)) > ${count}
if [ "$n" -lt ${failures} ]; then exec ${process.execPath} ${failing}; fi
exec /usr/bin/bwrap "$@"
`, { mode: 0o755 });
  return () => Number(fs.readFileSync(count, 'utf8'));
}

async function withFlakyBwrap(failures, body) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sandbox-test-'));
  const starts = flakyBwrap(dir, failures);
  const savedPath = process.env.PATH;
  process.env.PATH = `${dir}:${savedPath}`;
  const sandbox = new Sandbox(path.join(dir, 'instance'));
  fs.mkdirSync(path.join(dir, 'cache'));
  try {
    await body(sandbox, () => sandbox.start(path.join(dir, 'cache')), starts);
  } finally {
    process.env.PATH = savedPath;
    await sandbox.destroy();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function runInside(sandbox, argv) {
  return new Promise((resolve) => {
    const p = sandbox.spawnInside(argv);
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.on('close', (code) => resolve({ code, out }));
  });
}

test('a start whose bwrap dies before its sandbox is ready is tried again', async () => {
  await withFlakyBwrap(2, async (sandbox, start, starts) => {
    await start();
    assert.equal(starts(), 3);
    assert.ok(sandbox.alive());
    // Inside its namespaces: the sandbox's own init is PID 1, and its own host name.
    const r = await runInside(sandbox, ['/bin/sh', '-c', 'cat /proc/1/comm; hostname']);
    assert.equal(r.code, 0);
    assert.deepEqual(r.out.trim().split('\n'), ['bwrap', 'localhost']);
  });
});

test('a bwrap that keeps dying fails the start with its own words', async () => {
  await withFlakyBwrap(3, async (sandbox, start, starts) => {
    await assert.rejects(start(), /bwrap exited \(1\): bwrap: loopback: Failed RTM_NEWADDR/);
    assert.equal(starts(), 3);
    assert.ok(!sandbox.alive());
  });
});

test('a parent is found from /proc where the kernel keeps no children list', async () => {
  // A process name with spaces and parentheses must not shift the fields read after it.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sandbox-test-'));
  const odd = path.join(dir, 'a (b) c');
  fs.symlinkSync('/bin/sh', odd);
  const parent = spawn(odd, ['-c', 'sleep 30 & wait'], { stdio: 'ignore', detached: true });
  const lone = spawn('sleep', ['30'], { stdio: 'ignore' });
  try {
    const end = Date.now() + 10000;
    while (!isParentInProc(parent.pid)) {
      assert.ok(Date.now() < end, 'the shell\'s child was not found');
      await new Promise((r) => setTimeout(r, 20));
    }
    assert.equal(isParentInProc(lone.pid), false);
  } finally {
    process.kill(-parent.pid, 'SIGKILL'); // the shell's group, its sleep with it
    lone.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
