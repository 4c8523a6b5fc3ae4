#!/usr/bin/env node
// Starts the simulator and prints one JSON line, {"control":"http://127.0.0.1:PORT"}, once the
// control API is listening. It stops on SIGTERM/SIGINT, on POST /shutdown, when stdin closes
// (with --stdin-lifeline) and after --max-lifetime seconds. --prewarm 720x1280@60,360x640@30 encodes
// the test media for those stream sizes before the line is printed.
import { parseArgs } from 'node:util';
import { Sim } from '../lib/sim.mjs';

const { values } = parseArgs({
  options: {
    'control-port': { type: 'string', default: '0' },
    'ip-from': { type: 'string', default: '2' },
    'ip-to': { type: 'string', default: '254' },
    'cache-dir': { type: 'string' },
    'tmp-dir': { type: 'string' },
    'max-lifetime': { type: 'string', default: '7200' },
    'stdin-lifeline': { type: 'boolean', default: false },
    prewarm: { type: 'string', default: '' },
  },
});

const sim = await Sim.start({
  controlPort: Number(values['control-port']),
  ipFrom: Number(values['ip-from']),
  ipTo: Number(values['ip-to']),
  cacheDir: values['cache-dir'],
  tmpDir: values['tmp-dir'],
});

if (values.prewarm) await sim.prewarm(values.prewarm.split(',').filter(Boolean));

// One broken connection must not take every box of a test run down with it.
process.on('uncaughtException', (e) => process.stderr.write(`sim: unexpected error: ${e.stack || e}\n`));

let stopping = false;
async function stop(code) {
  if (stopping) return;
  stopping = true;
  await sim.stop().catch(() => {});
  process.exit(code);
}
sim.onShutdown = () => stop(0);
process.on('SIGTERM', () => stop(0));
process.on('SIGINT', () => stop(0));
setTimeout(() => stop(0), Number(values['max-lifetime']) * 1000).unref();
if (values['stdin-lifeline']) {
  process.stdin.on('end', () => stop(0));
  process.stdin.on('error', () => stop(0));
  process.stdin.resume();
}
process.stdout.write(JSON.stringify({ control: sim.controlUrl, tmp: sim.tmpDir }) + '\n');
