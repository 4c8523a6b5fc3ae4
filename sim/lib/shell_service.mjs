// The shell and exec services. Commands run under a real /bin/sh inside the instance's sandbox.
import fs from 'node:fs';
import os from 'node:os';
import {
  SHELL_CLOSE_STDIN, SHELL_EXIT, SHELL_STDERR, SHELL_STDIN, SHELL_STDOUT, ShellPacketReader, encodeShellPacket,
} from './adb_wire.mjs';
import { pipeToStream } from './adb_stream.mjs';

// "shell,v2,TERM=xterm,raw:cmd" -> { v2, command }; the legacy form is "shell:cmd".
export function parseShellService(service) {
  const colon = service.indexOf(':');
  const head = colon < 0 ? service : service.slice(0, colon);
  const command = colon < 0 ? '' : service.slice(colon + 1);
  const args = head.split(',').slice(1);
  return { v2: args.includes('v2'), pty: args.includes('pty'), command };
}

function exitStatus(code, signal) {
  if (code !== null && code !== undefined) return code;
  const n = signal ? os.constants.signals[signal] : 0;
  return n ? 128 + n : 255;
}

// Each shell leads its own process group, so that a shell the host hangs up on takes its
// foreground children with it; background jobs of a shell that ended by itself are left alone.
function spawnShell(inst, command) {
  const argv = ['setpriv', '--pdeathsig', 'HUP', '--bounding-set', '-all', '--inh-caps', '-all', '--', 'setsid', '/bin/sh'];
  if (command) argv.push('-c', command);
  return inst.sandbox.spawnInside(argv);
}

// How often a hang-up looks again for a shell not yet forked, and how long the shell has to end after a SIGHUP.
const HANG_UP_RETRY_MS = 10;
const HANG_UP_GRACE_MS = 1000;

// nsenter forks once; its child is the shell, whose pid is also its process group.
function shellGroups(child) {
  try {
    return fs.readFileSync(`/proc/${child.pid}/task/${child.pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

// A stream may close while nsenter is still entering the namespaces (adb closes a stream whose client went away
// the moment the instance accepts it), before the shell exists or leads its group: the hang-up looks again until
// it reaches the shell, as a device's adbd, which forks the shell before it accepts, always would.
export function hangUp(child) {
  if (exited(child)) return;
  const groups = new Set();
  const signal = (sig) => {
    for (const g of shellGroups(child)) groups.add(g);
    let reached = false;
    for (const g of groups) {
      try {
        process.kill(-g, sig);
        reached = true;
      } catch {}
    }
    return reached;
  };
  let retry = null;
  const hup = () => {
    retry = null;
    if (!exited(child) && !signal('SIGHUP')) retry = setTimeout(hup, HANG_UP_RETRY_MS).unref();
  };
  hup();
  setTimeout(() => {
    if (retry) clearTimeout(retry);
    signal('SIGKILL');
    if (child.exitCode === null) child.kill('SIGKILL');
  }, HANG_UP_GRACE_MS).unref();
}

function waitInstanceShellReady(inst) {
  return inst.sandbox.alive() ? Promise.resolve() : Promise.reject(new Error('instance is not running'));
}

export async function openShell(ctx, service, stream, accept) {
  const { inst } = ctx;
  const { v2, command } = parseShellService(service);
  await waitInstanceShellReady(inst);
  const child = spawnShell(inst, command);
  const started = Date.now();
  accept();
  let finished = false;
  stream.onClose = () => {
    if (!finished) hangUp(child);
  };
  child.stdin.on('error', () => {});
  if (v2) {
    const packets = new ShellPacketReader();
    stream.onData = (buf, ack) => {
      for (const p of packets.push(buf)) {
        if (p.id === SHELL_STDIN) child.stdin.write(p.data);
        else if (p.id === SHELL_CLOSE_STDIN) child.stdin.end();
      }
      ack();
    };
    const out = framed(child.stdout, SHELL_STDOUT);
    const err = framed(child.stderr, SHELL_STDERR);
    pipeToStream(out, stream, { endStream: false });
    pipeToStream(err, stream, { endStream: false });
    await Promise.all([ended(child.stdout), ended(child.stderr)]);
  } else {
    stream.onData = (buf, ack) => {
      if (child.stdin.writable) child.stdin.write(buf, () => ack());
      else ack();
    };
    pipeToStream(child.stdout, stream, { endStream: false });
    pipeToStream(child.stderr, stream, { endStream: false });
    await Promise.all([ended(child.stdout), ended(child.stderr)]);
  }
  const [code, signal] = child.exitCode !== null || child.signalCode !== null
    ? [child.exitCode, child.signalCode]
    : await new Promise((r) => child.once('exit', (c, s) => r([c, s])));
  finished = true;
  const status = exitStatus(code, signal);
  inst.log('shell', { cmd: command, v2, exit: status, ms: Date.now() - started });
  if (v2) stream.write(encodeShellPacket(SHELL_EXIT, Buffer.from([status & 0xff])));
  stream.end();
}

export async function openExec(ctx, command, stream, accept) {
  const { inst } = ctx;
  await waitInstanceShellReady(inst);
  const child = spawnShell(inst, command);
  accept();
  stream.onClose = () => hangUp(child);
  child.stdin.on('error', () => {});
  stream.onData = (buf, ack) => {
    if (child.stdin.writable) child.stdin.write(buf, () => ack());
    else ack();
  };
  child.stderr.resume();
  pipeToStream(child.stdout, stream);
  child.on('exit', (code, signal) => inst.log('shell', { cmd: command, exec: true, exit: exitStatus(code, signal) }));
}

function ended(readable) {
  return new Promise((r) => {
    if (readable.readableEnded) r();
    else readable.once('close', r);
  });
}

// Wraps each chunk of a readable into a shell-protocol packet, keeping pause/resume.
function framed(readable, id) {
  return {
    on(ev, fn) {
      if (ev === 'data') readable.on('data', (d) => fn(encodeShellPacket(id, d)));
      else readable.on(ev, fn);
      return this;
    },
    pause: () => readable.pause(),
    resume: () => readable.resume(),
  };
}
