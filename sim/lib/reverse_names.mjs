// Which unix socket takes the connections to a reverse tunnel's abstract name: written by the box's adb loop
// (socket_services.mjs) when the tunnel is set up, removed with it, and read by the screen host
// (screen_host.mjs), which joins a fake screen server's connections to the tunnel straight away, as a
// device's server talks to adbd with no process in between. One file per name under the instance's run
// directory, out of the device's reach, holding the tunnel's socket path.
import fs from 'node:fs';
import path from 'node:path';

const DIR = 'reverse';
// Names that make a plain file name; a tunnel on any other name is reached through its relay only.
const PLAIN_NAME = /^[A-Za-z0-9_.-]{1,100}$/;

function fileOf(runDir, name) {
  return runDir && PLAIN_NAME.test(name) && name !== '.' && name !== '..' ? path.join(runDir, DIR, name) : null;
}

// Records the tunnel on `name`; returns the record's file (for forgetReverseName) or null when the name is not
// recorded.
export function recordReverseName(runDir, name, sockPath) {
  const file = fileOf(runDir, name);
  if (!file) return null;
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(`${file}.tmp`, sockPath);
  fs.renameSync(`${file}.tmp`, file);
  return file;
}

export function forgetReverseName(file) {
  try { fs.unlinkSync(file); } catch {}
}

// The socket of the tunnel on `name`, or null when there is none (or it is not one of this run directory's).
export function reverseSocketOf(runDir, name) {
  const file = fileOf(runDir, name);
  if (!file) return null;
  let sock;
  try { sock = fs.readFileSync(file, 'utf8'); } catch { return null; }
  return path.dirname(sock) === runDir ? sock : null;
}
