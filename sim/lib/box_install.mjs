// A box's package installs. POST /android/batchInstallApk and /androidV2/batchInstallApk take
// {apkUrls, containerNames, grantPermissions}, answer {code:0, data:{taskId}} and then, as a job: fetch each
// URL (loopback addresses only), log its size and SHA-256, read the package with `aapt dump badging` (else
// the file's SIMAPK line), and install it into each named instance through the instance's own `pm`, so that
// `dumpsys package` shows it. GET /android/task-status?taskId= answers the job's status
// {status, processed, total, successNames, failedMap}: the job's real progress, or a script.
//
// Control (POST /boxes/<ip>/installs, {op, ...}):
// - {op:'script', steps:[data, ...]}: jobs started from now on answer these data objects, one per poll, the
//   last one again and again (e.g. processed = total with no names: stuck; processed < total: never ends);
//   {op:'script'} without steps goes back to real progress.
// - {op:'fault', path, status?, body?}: the submission on that path answers this status (with a short text)
//   or this JSON body, and nothing is fetched or installed; {op:'fault', path} clears it.
// - {op:'reset'}: clears the script, the faults and the log.
// GET /boxes/<ip>/install-log: [{t, path, body, status, taskId, fetches:[{url, status, size, sha256, package,
//   versionCode, versionName, error}], installs:[{container, ok, output}], polls}].
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { readBody } from './net_util.mjs';

const SUBMIT_PATHS = ['/android/batchInstallApk', '/androidV2/batchInstallApk'];
const STATUS_PATH = '/android/task-status';
const MAX_PACKAGE = 512 * 1024 * 1024;

function fetchLoopback(url) {
  return new Promise((resolve) => {
    let u;
    try { u = new URL(url); } catch { return resolve({ error: 'bad url' }); }
    if (u.protocol !== 'http:' || !/^127\.\d+\.\d+\.\d+$/.test(u.hostname)) return resolve({ error: 'not a loopback url' });
    const req = http.get(u, (res) => {
      const chunks = [];
      let size = 0;
      res.on('data', (c) => {
        size += c.length;
        if (size > MAX_PACKAGE) req.destroy(new Error('too large'));
        else chunks.push(c);
      });
      res.on('end', () => resolve({ status: res.statusCode, data: Buffer.concat(chunks), complete: res.complete }));
      res.on('error', (e) => resolve({ status: res.statusCode, error: e.message }));
    });
    req.on('error', (e) => resolve({ error: e.message }));
  });
}

function aaptBadging(file) {
  return new Promise((resolve) => {
    execFile('aapt', ['dump', 'badging', file], { maxBuffer: 4 << 20 }, (err, stdout) => {
      if (err) return resolve(null);
      const m = /^package: name='([^']*)' versionCode='([^']*)' versionName='([^']*)'/m.exec(stdout);
      resolve(m ? { package: m[1], versionCode: m[2], versionName: m[3] } : null);
    });
  });
}

function simapkLine(data) {
  const m = /SIMAPK ([^\n]*)/.exec(data.subarray(0, 4096).toString('latin1'));
  if (!m) return null;
  const kv = Object.fromEntries(m[1].trim().split(/\s+/).map((x) => x.split('=')));
  return kv.package ? { package: kv.package, versionCode: kv.versionCode || '1', versionName: kv.versionName || '1.0' } : null;
}

function shellIn(inst, cmd) {
  return new Promise((resolve) => {
    const p = inst.sandbox.spawnInside(['/bin/sh', '-c', cmd], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (out += d));
    p.on('close', (code) => resolve({ code, out }));
    p.on('error', (e) => resolve({ code: -1, out: e.message }));
  });
}

export class BoxInstall {
  constructor(box) {
    this.box = box;
    this.jobs = new Map(); // taskId -> job
    this.script = null; // data objects answered per poll
    this.faults = new Map(); // path -> {status, body}
    this.log = [];
    this.count = 0;
  }

  control(body) {
    switch (body.op) {
      case 'script':
        this.script = Array.isArray(body.steps) && body.steps.length ? body.steps : null;
        return { ok: true };
      case 'fault': {
        const { op, path: p, ...fault } = body;
        if (Object.keys(fault).length) this.faults.set(p, fault);
        else this.faults.delete(p);
        return { ok: true };
      }
      case 'reset':
        this.script = null;
        this.faults.clear();
        this.log.length = 0;
        return { ok: true };
      default:
        throw Object.assign(new Error(`unknown installs op ${body.op}`), { status: 400 });
    }
  }

  handles(url) {
    return SUBMIT_PATHS.includes(url.pathname) || url.pathname === STATUS_PATH;
  }

  async serve(req, res, url) {
    const send = (status, obj) => {
      const text = typeof obj === 'string' ? obj : JSON.stringify(obj);
      res.writeHead(status, { 'Content-Type': typeof obj === 'string' ? 'text/plain' : 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    };
    const raw = await readBody(req);
    if (url.pathname === STATUS_PATH) {
      const job = this.jobs.get(url.searchParams.get('taskId') || '');
      if (!job) return send(200, { code: 1, message: 'task not found' });
      job.entry.polls += 1;
      return send(200, { code: 0, message: 'success', data: this.statusOf(job) });
    }
    let body = null;
    try { body = JSON.parse(raw.toString('utf8')); } catch {}
    const entry = { t: Date.now(), path: url.pathname, body, status: null, taskId: null, fetches: [], installs: [], polls: 0 };
    this.log.push(entry);
    const fault = this.faults.get(url.pathname);
    if (fault) {
      entry.status = fault.status || 200;
      return send(entry.status, fault.body !== undefined ? fault.body : `sim fault ${entry.status}`);
    }
    if (!body || !Array.isArray(body.apkUrls) || !Array.isArray(body.containerNames)) {
      entry.status = 200;
      return send(200, { code: 400, message: 'apkUrls and containerNames are required' });
    }
    const taskId = `sim-install-${++this.count}-${crypto.randomBytes(4).toString('hex')}`;
    const job = { entry, script: this.script, urls: body.apkUrls, names: body.containerNames, done: 0, success: [], failed: {}, finished: false };
    entry.status = 200;
    entry.taskId = taskId;
    this.jobs.set(taskId, job);
    send(200, { code: 0, message: 'success', data: { taskId } });
    this.run(job).catch((e) => {
      job.failed['*'] = String(e.message);
      job.finished = true;
    });
  }

  statusOf(job) {
    if (job.script) return job.script[Math.min(job.entry.polls - 1, job.script.length - 1)];
    const total = job.names.length;
    const status = !job.finished ? 'running' : Object.keys(job.failed).length ? (job.success.length ? 'partial' : 'failed') : 'success';
    return { status, processed: job.done, total, successNames: [...job.success], failedMap: { ...job.failed } };
  }

  async run(job) {
    const packages = [];
    for (const url of job.urls) {
      const got = await fetchLoopback(String(url));
      const log = { url, status: got.status ?? null, size: got.data ? got.data.length : 0, sha256: null, error: got.error || null };
      job.entry.fetches.push(log);
      if (!got.data || got.status !== 200) {
        log.error = log.error || `HTTP ${got.status}`;
        continue;
      }
      log.sha256 = crypto.createHash('sha256').update(got.data).digest('hex');
      const file = path.join(this.box.sim.tmpDir, `box-install-${crypto.randomBytes(6).toString('hex')}.apk`);
      fs.writeFileSync(file, got.data);
      const info = (await aaptBadging(file)) || simapkLine(got.data);
      fs.rmSync(file, { force: true });
      Object.assign(log, info || { error: 'not a package' });
      if (info) packages.push(info);
    }
    for (const name of job.names) {
      const inst = [...this.box.instances.values()].find((i) => i.name === name);
      if (!inst) job.failed[name] = 'container not found';
      else if (!packages.length) job.failed[name] = 'no package could be fetched';
      else {
        let ok = true;
        for (const p of packages) {
          const tmp = `/data/local/tmp/.box-install-${crypto.randomBytes(6).toString('hex')}.apk`;
          fs.writeFileSync(inst.sandbox.hostPath(tmp), `SIMAPK package=${p.package} versionCode=${p.versionCode} versionName=${p.versionName}\n`);
          const r = await shellIn(inst, `pm install -r ${tmp}; rm -f ${tmp}`);
          job.entry.installs.push({ container: name, ok: /Success/.test(r.out), output: r.out.trim() });
          if (!/Success/.test(r.out)) {
            ok = false;
            job.failed[name] = r.out.trim() || 'install failed';
          }
        }
        if (ok) job.success.push(name);
      }
      job.done += 1;
    }
    job.finished = true;
  }
}
