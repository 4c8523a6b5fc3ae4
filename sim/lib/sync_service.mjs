// The sync service (adb push, pull, stat, ls). File work happens on the host copy of the
// instance's writable directories, so pushes land exactly where the sandbox sees them.
//
// Requests:   id (4 ASCII) | length (u32 LE) | path bytes
// While SEND: "DATA" | length | bytes ...  then  "DONE" | mtime (u32)
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { HOST_MAPPED } from './sandbox.mjs';

const MAX_PATH = 1024;
const MAX_DATA = 64 * 1024;
const S_IFMT = 0o170000;
const S_IFLNK = 0o120000;
const S_IFDIR = 0o040000;
const ENOENT = 2;
const EACCES = 13;

// Maps a device path onto the instance directory, or null when the path lies outside the
// directories the host can see or escapes them through a symlink.
export function mapDevicePath(instRoot, devicePath) {
  const p = path.posix.normalize('/' + devicePath);
  if (!HOST_MAPPED.some((r) => p === r || p.startsWith(r + '/'))) return null;
  const host = path.join(instRoot, p);
  let probe = path.dirname(host);
  while (!fs.existsSync(probe)) probe = path.dirname(probe);
  const real = fs.realpathSync(probe);
  if (real !== instRoot && !real.startsWith(instRoot + path.sep)) return null;
  return host;
}

function u32(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n >>> 0);
  return b;
}

function idMsg(id, ...parts) {
  return Buffer.concat([Buffer.from(id, 'latin1'), ...parts]);
}

function failMsg(text) {
  const t = Buffer.from(text);
  return idMsg('FAIL', u32(t.length), t);
}

function stat2(id, st, err) {
  const b = Buffer.alloc(72);
  b.write(id, 0, 'latin1');
  b.writeUInt32LE(err, 4);
  if (st) {
    b.writeBigUInt64LE(BigInt(st.dev), 8);
    b.writeBigUInt64LE(BigInt(st.ino), 16);
    b.writeUInt32LE(st.mode >>> 0, 24);
    b.writeUInt32LE(st.nlink >>> 0, 28);
    b.writeUInt32LE(st.uid >>> 0, 32);
    b.writeUInt32LE(st.gid >>> 0, 36);
    b.writeBigUInt64LE(BigInt(st.size), 40);
    b.writeBigInt64LE(BigInt(Math.floor(st.atimeMs / 1000)), 48);
    b.writeBigInt64LE(BigInt(Math.floor(st.mtimeMs / 1000)), 56);
    b.writeBigInt64LE(BigInt(Math.floor(st.ctimeMs / 1000)), 64);
  }
  return b;
}

export async function openSync(ctx, stream, accept) {
  const { inst } = ctx;
  const root = fs.realpathSync(inst.sandbox.hostPath('/'));
  accept();
  let buf = Buffer.alloc(0);
  let send = null; // the SEND in progress: { devicePath, host, fd, mode, size, hash, link, error }

  const map = (p) => mapDevicePath(root, p);

  const handleRequest = (id, arg) => {
    const p = arg.toString('utf8');
    if (id === 'STAT') {
      const h = map(p);
      let st = null;
      try { st = h && fs.statSync(h); } catch {}
      stream.write(idMsg('STAT', u32(st ? st.mode : 0), u32(st ? st.size : 0), u32(st ? st.mtimeMs / 1000 : 0)));
    } else if (id === 'STA2' || id === 'LST2') {
      const h = map(p);
      let st = null;
      let err = 0;
      try {
        if (!h) err = EACCES;
        else st = id === 'LST2' ? fs.lstatSync(h) : fs.statSync(h);
      } catch (e) {
        err = e.errno ? -e.errno : ENOENT;
      }
      stream.write(stat2(id, st, err));
    } else if (id === 'LIST') {
      const h = map(p);
      let names = [];
      try { names = h ? fs.readdirSync(h) : []; } catch {}
      for (const name of ['.', '..', ...names]) {
        let st;
        try { st = fs.lstatSync(path.join(h, name)); } catch { continue; }
        const n = Buffer.from(name);
        stream.write(idMsg('DENT', u32(st.mode), u32(st.size), u32(st.mtimeMs / 1000), u32(n.length), n));
      }
      stream.write(idMsg('DONE', u32(0), u32(0), u32(0), u32(0)));
    } else if (id === 'RECV') {
      const h = map(p);
      let data;
      try { data = fs.readFileSync(h); } catch (e) {
        stream.write(failMsg(h ? `open failed: ${e.code === 'ENOENT' ? 'No such file or directory' : e.message}` : 'Permission denied'));
        return;
      }
      for (let off = 0; off < data.length; off += MAX_DATA) {
        const part = data.subarray(off, Math.min(off + MAX_DATA, data.length));
        stream.write(idMsg('DATA', u32(part.length), part));
      }
      stream.write(idMsg('DONE', u32(0)));
    } else if (id === 'SEND') {
      const comma = p.lastIndexOf(',');
      const devicePath = comma >= 0 ? p.slice(0, comma) : p;
      const mode = comma >= 0 ? parseInt(p.slice(comma + 1), 10) : 0o644;
      const h = map(devicePath);
      send = { devicePath, host: h, mode, size: 0, hash: crypto.createHash('sha256'), link: (mode & S_IFMT) === S_IFLNK, chunks: [], fd: null, error: null };
      if (!h) send.error = `couldn't create file: Read-only file system`;
      else if (!send.link) {
        try {
          fs.mkdirSync(path.dirname(h), { recursive: true });
          try { if (fs.lstatSync(h).isSymbolicLink()) fs.unlinkSync(h); } catch {}
          send.fd = fs.openSync(h, 'w', mode & 0o777);
        } catch (e) {
          send.error = `couldn't create file: ${e.message}`;
        }
      }
    } else if (id === 'QUIT') {
      stream.end();
    } else {
      stream.write(failMsg(`unknown sync request ${id}`));
    }
  };

  const finishSend = (mtime) => {
    const s = send;
    send = null;
    if (!s.error && s.link) {
      try {
        fs.mkdirSync(path.dirname(s.host), { recursive: true });
        try { fs.unlinkSync(s.host); } catch {}
        fs.symlinkSync(Buffer.concat(s.chunks).toString('utf8'), s.host);
      } catch (e) {
        s.error = `couldn't create symlink: ${e.message}`;
      }
    }
    if (s.fd !== null) {
      fs.closeSync(s.fd);
      try {
        fs.chmodSync(s.host, s.mode & 0o7777);
        if (mtime) fs.utimesSync(s.host, mtime, mtime);
      } catch {}
    }
    inst.log('push', { path: s.devicePath, size: s.size, mode: (s.mode & 0o7777).toString(8), sha256: s.hash.digest('hex'), error: s.error || undefined });
    stream.write(s.error ? failMsg(s.error) : idMsg('OKAY', u32(0)));
  };

  const parse = () => {
    for (;;) {
      if (buf.length < 8) return;
      const id = buf.subarray(0, 4).toString('latin1');
      const len = buf.readUInt32LE(4);
      if (send) {
        if (id === 'DONE') {
          buf = buf.subarray(8);
          finishSend(len);
          continue;
        }
        if (id !== 'DATA' || len > MAX_DATA) {
          stream.write(failMsg('invalid data message'));
          stream.end();
          return;
        }
        if (buf.length < 8 + len) return;
        const data = buf.subarray(8, 8 + len);
        send.size += len;
        send.hash.update(data);
        if (send.link) send.chunks.push(Buffer.from(data));
        else if (send.fd !== null && !send.error) {
          try { fs.writeSync(send.fd, data); } catch (e) { send.error = `write failed: ${e.message}`; }
        }
        buf = buf.subarray(8 + len);
        continue;
      }
      if (id === 'QUIT') {
        buf = buf.subarray(8);
        handleRequest(id, Buffer.alloc(0));
        return;
      }
      if (len > MAX_PATH) {
        stream.write(failMsg('path too long'));
        stream.end();
        return;
      }
      if (buf.length < 8 + len) return;
      const arg = Buffer.from(buf.subarray(8, 8 + len));
      buf = buf.subarray(8 + len);
      handleRequest(id, arg);
    }
  };

  stream.onData = (data, ack) => {
    buf = buf.length ? Buffer.concat([buf, data]) : data;
    parse();
    ack();
  };
  stream.onClose = () => {
    if (send && send.fd !== null) fs.closeSync(send.fd);
    send = null;
  };
}

export { S_IFDIR };
