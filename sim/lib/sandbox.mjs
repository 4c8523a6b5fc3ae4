// One Android instance's sandbox: a bubblewrap container with its own mount, PID, network, IPC and
// UTS namespaces. Shells and relays join it with nsenter, so everything started in it shares one
// process table and one abstract-socket space, as on a real instance.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const SANDBOX_ASSETS = path.resolve(HERE, '../sandbox');

// Tools an instance sees in /system/bin; each is a thin wrapper kept in sandbox/tools.
export const FAKE_TOOLS = ['app_process', 'getprop', 'setprop', 'settings', 'ime', 'am', 'pm', 'dumpsys', 'wm', 'input', 'cmd'];

export const DEVICE_PATH = '/system/bin:/system/xbin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin';

// An instance's everyday tools are small toolbox builds, not GNU's: these busybox applets sit in /system/xbin,
// ahead of the host's tools on the device PATH, so a script using a GNU-only option fails as on a device.
// (Tools a device has that this busybox lacks, such as pgrep, stay the host's.)
export const TOOLBOX_APPLETS = [
  'cat', 'chmod', 'chown', 'cmp', 'cp', 'cut', 'date', 'dd', 'df', 'dirname', 'du', 'expr', 'find', 'grep', 'head',
  'id', 'ln', 'ls', 'md5sum', 'mkdir', 'mktemp', 'mv', 'od', 'pidof', 'readlink', 'realpath', 'rm', 'rmdir', 'sed',
  'seq', 'sha1sum', 'sha256sum', 'sleep', 'sort', 'stat', 'tail', 'tee', 'timeout', 'touch', 'tr', 'uname', 'uniq',
  'wc', 'which', 'xargs',
];
const BUSYBOX = '/usr/bin/busybox';

// Device directories that live in the instance directory on the host, so the sync service can
// reach them without entering the sandbox.
export const HOST_MAPPED = ['/data', '/sdcard', '/tmp', '/sim-state'];

function run(cmd, args, opts = {}) {
  return new Promise((resolve) => {
    const p = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (err += d));
    p.on('error', (e) => resolve({ code: -1, out, err: String(e) }));
    p.on('close', (code) => resolve({ code, out, err }));
  });
}

// A child that fails to start reports it through its exit; its pipes may break at any time.
function quiet(child) {
  child.on('error', () => {});
  for (const s of [child.stdin, child.stdout, child.stderr]) if (s) s.on('error', () => {});
  return child;
}

// A bwrap that exits before its sandbox is ready; another start may succeed.
class EarlyExit extends Error {}
const START_ATTEMPTS = 3;

// Whether a process has started any child. The kernel's children list is read where it has one; other kernels
// are answered from every process's parent in /proc.
function hasChildren(pid) {
  if (!fs.existsSync(`/proc/${pid}`)) return false;
  try {
    return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim() !== '';
  } catch (e) {
    if (e.code !== 'ENOENT') return false;
  }
  return isParentInProc(pid);
}

export function isParentInProc(pid) {
  for (const name of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8'); } catch { continue; }
    // pid (comm) state ppid …: comm may hold spaces and parentheses, so fields are read after its last ')'.
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (ppid === pid) return true;
  }
  return false;
}

export class Sandbox {
  constructor(dir) {
    this.dir = dir; // owned: the instance directory, removed by destroy()
    this.proc = null;
    this.pid = 0; // host pid of the sandbox's PID 1, the target of nsenter
  }

  hostPath(devicePath) {
    return path.join(this.dir, 'root', devicePath);
  }

  prepare() {
    for (const d of ['root/data/local/tmp', 'root/data/app', 'root/data/data', 'root/sdcard', 'root/tmp', 'root/sim-state', 'root/system/bin', 'root/system/xbin', 'run']) {
      fs.mkdirSync(path.join(this.dir, d), { recursive: true });
    }
    const bin = path.join(this.dir, 'root/system/bin');
    const link = (target, name) => {
      const p = path.join(bin, name);
      try { fs.unlinkSync(p); } catch {}
      fs.symlinkSync(target, p);
    };
    link('/bin/sh', 'sh');
    for (const t of FAKE_TOOLS) link(`/sim/tools/${t}`, t);
    const xbin = path.join(this.dir, 'root/system/xbin');
    if (fs.existsSync(BUSYBOX)) {
      for (const t of TOOLBOX_APPLETS) {
        const p = path.join(xbin, t);
        try { fs.unlinkSync(p); } catch {}
        fs.symlinkSync(BUSYBOX, p);
      }
    }
    fs.chmodSync(path.join(this.dir, 'root/data/local/tmp'), 0o771);
  }

  async start(cacheDir) {
    this.prepare();
    // Under load bwrap can fail to set up the new network namespace's loopback after it has already reported its
    // child ("loopback: Failed RTM_NEWADDR"), and then exits: such a start is tried again.
    for (let attempt = 1; ; attempt += 1) {
      try {
        await this.startOnce(cacheDir);
        return;
      } catch (e) {
        if (!(e instanceof EarlyExit) || attempt >= START_ATTEMPTS) throw e;
      }
    }
  }

  async startOnce(cacheDir) {
    const r = (p) => path.join(this.dir, 'root', p);
    const args = [
      '--unshare-net', '--unshare-pid', '--unshare-ipc', '--unshare-uts', '--unshare-cgroup-try',
      '--die-with-parent', '--new-session', '--hostname', 'localhost',
      '--info-fd', '3',
      '--dev', '/dev', '--proc', '/proc',
      '--ro-bind', '/usr', '/usr', '--ro-bind', '/etc', '/etc',
      '--symlink', 'usr/lib', '/lib', '--symlink', 'usr/lib64', '/lib64',
      '--symlink', 'usr/bin', '/bin', '--symlink', 'usr/sbin', '/sbin',
      // The device shell may write /data/local/tmp but not the rest of /data.
      '--ro-bind', r('data'), '/data', '--bind', r('data/local/tmp'), '/data/local/tmp',
      // Installed apps and their data: the package manager's to change (clear, uninstall).
      '--bind', r('data/app'), '/data/app', '--bind', r('data/data'), '/data/data',
      '--bind', r('sdcard'), '/sdcard', '--bind', r('tmp'), '/tmp',
      '--bind', r('sim-state'), '/sim-state', '--ro-bind', r('system'), '/system',
      '--ro-bind', SANDBOX_ASSETS, '/sim',
      '--bind', cacheDir, '/sim-cache',
      '--chdir', '/',
      '--setenv', 'PATH', DEVICE_PATH,
      // Keeps the sandbox alive; everything else joins it. sleep exits with the namespace.
      '/bin/sleep', 'infinity',
    ];
    const proc = spawn('bwrap', args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let stderr = '';
    proc.stderr.on('data', (d) => (stderr += d));
    let exited = false;
    const exit = new Promise((resolve) => proc.once('exit', (code) => { exited = true; resolve(code); }));
    const early = (code) => new EarlyExit(`bwrap exited (${code}): ${stderr.trim()}`);
    const deadline = Date.now() + 10000;
    const info = await new Promise((resolve, reject) => {
      let text = '';
      const t = setTimeout(() => reject(new Error(`bwrap did not start: ${stderr}`)), 10000);
      proc.stdio[3].on('data', (d) => {
        text += d;
        try {
          const j = JSON.parse(text);
          clearTimeout(t);
          resolve(j);
        } catch {}
      });
      exit.then((code) => {
        clearTimeout(t);
        reject(early(code));
      });
    }).catch(async (e) => {
      if (!exited) proc.kill('SIGKILL');
      throw e;
    });
    // bwrap reports its child before that child has set the namespaces up; the sandbox is ready once its init
    // has started the command, and only then is it entered.
    const child = info['child-pid'];
    while (!hasChildren(child)) {
      if (exited) throw early(await exit);
      if (Date.now() > deadline) {
        proc.kill('SIGKILL');
        throw new Error(`bwrap did not start its command: ${stderr.trim()}`);
      }
      await new Promise((res) => setTimeout(res, 5));
    }
    this.proc = proc;
    this.pid = child;
    exit.then(() => {
      if (this.proc === proc) this.pid = 0;
    });
    // The loopback interface of a fresh network namespace starts down on some kernels.
    await run('nsenter', ['-t', String(this.pid), '-n', 'ip', 'link', 'set', 'lo', 'up']);
  }

  alive() {
    return this.pid !== 0;
  }

  // Spawns a command inside every namespace of the sandbox, with the device's environment.
  spawnInside(argv, { env = {}, stdio = ['pipe', 'pipe', 'pipe'] } = {}) {
    if (!this.pid) throw new Error('sandbox is not running');
    return quiet(spawn('nsenter', ['-t', String(this.pid), '-m', '-u', '-i', '-n', '-p', '-r', '-w', '--', ...argv], {
      stdio,
      env: {
        PATH: DEVICE_PATH,
        HOME: '/data/local/tmp',
        TMPDIR: '/data/local/tmp',
        ANDROID_DATA: '/data',
        ANDROID_ROOT: '/system',
        EXTERNAL_STORAGE: '/sdcard',
        SIM_STATE: '/sim-state',
        ...env,
      },
    }));
  }

  // Runs a helper on the host's file system that only joins the sandbox's network namespace:
  // abstract sockets and loopback ports are per network namespace.
  spawnInNet(argv, stdio = ['pipe', 'pipe', 'pipe']) {
    if (!this.pid) throw new Error('sandbox is not running');
    return quiet(spawn('nsenter', ['-t', String(this.pid), '-n', '--', ...argv], { stdio }));
  }

  async destroy() {
    const proc = this.proc;
    this.proc = null;
    if (proc && proc.exitCode === null) {
      const gone = new Promise((resolve) => proc.once('exit', resolve));
      proc.kill('SIGKILL');
      await Promise.race([gone, new Promise((r) => setTimeout(r, 3000))]);
    }
    this.pid = 0;
  }
}
