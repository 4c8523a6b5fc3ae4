// CPU use of the console's processes for the hand-run benches, read from /proc (Linux).
import fs from 'node:fs';

const TICKS = 100; // clock ticks per second of /proc/<pid>/stat on Linux

// CPU seconds (user + system) a process has used so far.
export const cpuSeconds = (pid) => {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const v = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return (Number(v[11]) + Number(v[12])) / TICKS;
};

// Every process below `pid` with its command name.
export function descendants(pid) {
  const all = fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map((d) => {
    try {
      const f = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      return { pid: Number(d), comm: f.slice(f.indexOf('(') + 1, f.lastIndexOf(')')), ppid: Number(f.slice(f.lastIndexOf(')') + 2).split(' ')[1]) };
    } catch {
      return null;
    }
  }).filter(Boolean);
  const out = [];
  const walk = (p) => all.filter((x) => x.ppid === p).forEach((x) => { out.push(x); walk(x.pid); });
  walk(pid);
  return out;
}

// A process's main thread so far: milliseconds on a CPU and milliseconds ready to run but waiting for one (the share
// of a delay that is the machine's load rather than the process's own work).
export const mainThreadSched = (pid) => {
  const [run, wait] = fs.readFileSync(`/proc/${pid}/task/${pid}/schedstat`, 'utf8').trim().split(' ').map(Number);
  return { runMs: run / 1e6, waitMs: wait / 1e6 };
};
