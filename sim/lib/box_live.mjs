// A box whose containers are real (POST /boxes {live: true}): every container record that runs is backed by a
// sandboxed instance in its slot (adb, screen server, instance API, RTSP and control service on the slot's
// ports), so the container API (create, start, stop, restart, reset, rename, delete, copy, image switches,
// backups, restores and installs) and the streams know the same instances. The record stays the box's answer
// (GET /android lists it, not the sandbox); the sandbox is started when the record starts and removed when it
// stops. A container's files are the sandbox's /sdcard while it runs and are kept beside the record (the
// backups' container folder) while it does not, so they survive a stop and go into backups and copies.
import fs from 'node:fs';
import path from 'node:path';
import { portTaken } from './box_lifecycle.mjs';

// How long a restarted instance takes to boot again.
const REBOOT_MS = 1500;

export class BoxLive {
  constructor(box) {
    this.box = box; // owner
    this.running = new Map(); // owned: record id -> Instance
    this.turn = Promise.resolve(); // starts and stops run one after another
  }

  queue(fn) {
    const next = this.turn.then(fn);
    this.turn = next.catch(() => {});
    return next;
  }

  sdcard(inst) {
    return inst.sandbox.hostPath('/sdcard');
  }

  // The container's own copy of its files (kept by the backups module).
  stored(rec) {
    return path.join(this.box.backups.containerDir(rec), 'sdcard');
  }

  // Starts the record's sandbox in its slot; answers the box's refusal text, or null once it runs.
  up(rec) {
    return this.queue(() => this.start(rec));
  }

  async start(rec) {
    // A sandbox removed behind the record's back (the control API's DELETE /instances) is started again.
    const known = this.running.get(rec.id);
    if (known && this.box.instances.get(known.slot) === known) return null;
    this.running.delete(rec.id);
    const slot = Number(rec.indexNum);
    const holder = this.box.instances.get(slot);
    const apiPort = 29900 + 100 * slot + 1;
    if (holder) return `Error response from daemon: driver failed programming external connectivity on endpoint ${rec.name}: ${portTaken(apiPort)}`;
    const w = Number(rec.doboxWidth) || 720;
    const h = Number(rec.doboxHeight) || 1280;
    let inst;
    try {
      inst = await this.box.sim.createInstance(this.box.id, { slot, name: rec.name, containerId: rec.id, knobs: { screen: `${w}x${h}` } });
    } catch (e) {
      return `Error response from daemon: ${e.message}`;
    }
    inst.recordId = rec.id;
    this.running.set(rec.id, inst);
    if (fs.existsSync(this.stored(rec))) fs.cpSync(this.stored(rec), this.sdcard(inst), { recursive: true });
    return null;
  }

  // Stops the record's sandbox, keeping its files (or dropping them: a reset wipes the data).
  down(rec, opts) {
    return this.queue(() => this.stop(rec, opts));
  }

  async stop(rec, { wipe = false } = {}) {
    const inst = this.running.get(rec.id);
    this.running.delete(rec.id);
    if (wipe) fs.rmSync(this.stored(rec), { recursive: true, force: true });
    if (!inst) return;
    if (!wipe) this.save(rec, inst);
    await this.box.sim.removeInstance(inst.id).catch(() => {});
  }

  // Copies a running container's files into its own copy, for a backup or a copy to read.
  sync(rec) {
    const inst = this.running.get(rec.id);
    if (inst) this.save(rec, inst);
  }

  // The files of a running container (its instance's /sdcard), else null.
  card(rec) {
    const inst = this.running.get(rec.id);
    return inst ? this.sdcard(inst) : null;
  }

  save(rec, inst) {
    if (!fs.existsSync(this.sdcard(inst))) return; // the sandbox is gone already
    const to = this.stored(rec);
    fs.rmSync(to, { recursive: true, force: true });
    fs.cpSync(this.sdcard(inst), to, { recursive: true });
  }

  // A restart reboots the instance: adb is gone while it boots, then the instance is back.
  async reboot(rec) {
    const inst = this.running.get(rec.id);
    if (inst) await inst.setState('booting', { bootDelayMs: REBOOT_MS, bootMode: 'closed' });
  }

  renamed(rec) {
    const inst = this.running.get(rec.id);
    if (inst) inst.name = rec.name;
  }
}
