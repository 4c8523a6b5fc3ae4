// Control-API routes for the services beside the boxes: the member service (with its test CA), logging
// forward proxies, and the boxes' scripted routes.
import path from 'node:path';
import { TestCa } from './tls_ca.mjs';
import { MemberService } from './member.mjs';
import { ForwardProxy } from './forward_proxy.mjs';
import { VendorService } from './vendor.mjs';
import { ReleaseService } from './releases.mjs';
import { mapRoute } from './map_service.mjs';

export class Services {
  constructor(sim) {
    this.sim = sim;
    this.ca = null;
    this.member = null;
    this.releases = null;
    this.proxies = new Map(); // ip -> ForwardProxy
    this.vendor = null;
    this.releases = null;
  }

  testCa() {
    if (!this.ca) this.ca = new TestCa(path.join(this.sim.tmpDir, 'ca'));
    return this.ca;
  }

  // The answer for a control request, or undefined when the route is not one of these.
  async route(method, parts, body) {
    const [a, id, sub] = parts;
    const is = (m, n) => method === m && parts.length === n;
    const range = { ipFrom: this.sim.ipFrom, ipTo: this.sim.ipTo };
    if (a === 'map') return mapRoute(this, method, parts, body);
    if (a === 'member') {
      if (is('POST', 1)) {
        if (!this.member) {
          const m = new MemberService(this.testCa(), range);
          await m.start();
          this.member = m;
        }
        return this.member.describe();
      }
      if (!this.member) throw Object.assign(new Error('no member service'), { status: 404 });
      if (id === 'routes' && is('POST', 2)) {
        const { path: p, ...knobs } = body;
        if (!p) throw Object.assign(new Error('path is required'), { status: 400 });
        this.member.setRoute(p, knobs);
        return { ok: true };
      }
      if (id === 'requests' && is('GET', 2)) return this.member.requests;
      if (id === 'requests' && is('DELETE', 2)) {
        this.member.requests.length = 0;
        return { ok: true };
      }
    }
    if (a === 'releases') {
      // POST /releases {privatePem?, keyIdHex?} -> {base, caFile, publicKey, publicKeyText}; POST /releases/release
      // {channel, platform, arch, version, notes, date, force, files, padBytes, signature}; POST /releases/knobs
      // {route, ...knobs}; GET /releases/requests; DELETE /releases (releases and knobs)
      if (is('POST', 1)) {
        if (!this.member) {
          const m = new MemberService(this.testCa(), range);
          await m.start();
          this.member = m;
        }
        if (!this.releases) this.releases = new ReleaseService(this.member, body || {});
        return this.releases.describe();
      }
      if (!this.releases) throw Object.assign(new Error('no release service'), { status: 404 });
      if (is('DELETE', 1)) {
        this.releases.reset();
        return { ok: true };
      }
      if (id === 'release' && is('POST', 2)) return this.releases.publish(body);
      if (id === 'knobs' && is('POST', 2)) {
        const { route, ...knobs } = body;
        this.releases.setKnobs(route, knobs);
        return { ok: true };
      }
      if (id === 'requests' && is('GET', 2)) return this.member.requests.filter((r) => r.path.includes('/app/update/'));
    }
    if (a === 'vendor') {
      // POST /vendor -> {ip, httpBase, httpsBase, caFile}; POST /vendor/routes {route, ...knobs};
      // GET|DELETE /vendor/requests; POST /vendor/account (users, packages, boxes, orders, knobs)
      if (is('POST', 1)) {
        if (!this.vendor) {
          const v = new VendorService(this.testCa(), range);
          await v.start();
          this.vendor = v;
        }
        return this.vendor.describe();
      }
      if (!this.vendor) throw Object.assign(new Error('no vendor service'), { status: 404 });
      if (id === 'routes' && is('POST', 2)) {
        const { route, ...knobs } = body;
        if (!route) throw Object.assign(new Error('route is required'), { status: 400 });
        this.vendor.setRoute(route, knobs);
        return { ok: true };
      }
      if (id === 'account' && is('POST', 2)) return this.vendor.account.configure(body || {});
      if (id === 'requests' && is('GET', 2)) return this.vendor.requests;
      if (id === 'requests' && is('DELETE', 2)) {
        this.vendor.requests.length = 0;
        return { ok: true };
      }
    }
    if (a === 'proxies') {
      if (is('POST', 1)) {
        const p = new ForwardProxy(range);
        await p.start();
        this.proxies.set(p.ip, p);
        return p.describe();
      }
      const p = this.proxies.get(id);
      if (!p) throw Object.assign(new Error(`no proxy ${id}`), { status: 404 });
      if (sub === 'log' && is('GET', 3)) return p.log;
    }
    if (a === 'boxes' && sub === 'agent') {
      const box = this.sim.box(id);
      if (!box.agent) throw Object.assign(new Error(`box ${id} runs no agent`), { status: 404 });
      const served = await box.agent.control(method, parts.slice(3), body);
      if (served !== undefined) return served;
    }
    if (a === 'boxes' && sub === 'transfers' && is('POST', 3)) return this.sim.box(id).transfers.control(body);
    if (a === 'boxes' && sub === 'transfer-log' && is('GET', 3)) return this.sim.box(id).transfers.log;
    if (a === 'boxes' && sub === 'backups' && is('POST', 3)) return this.sim.box(id).backups.control(body);
    if (a === 'boxes' && sub === 'installs' && is('POST', 3)) return this.sim.box(id).installs.control(body);
    if (a === 'boxes' && sub === 'install-log' && is('GET', 3)) return this.sim.box(id).installs.log;
    if (a === 'boxes' && (sub === 'scripts' || sub === 'script-log')) {
      const box = this.sim.box(id);
      if (sub === 'scripts' && is('POST', 3)) {
        const { name, ...script } = body;
        box.testRoutes.setScript(name, script);
        return { ok: true };
      }
      if (sub === 'script-log' && is('GET', 3)) return box.testRoutes.log;
    }
    return undefined;
  }

  async stop() {
    const all = [this.member, this.vendor, this.map, ...this.proxies.values()].filter(Boolean);
    this.map = null;
    this.member = null;
    this.vendor = null;
    this.proxies.clear();
    await Promise.all(all.map((s) => s.stop().catch(() => {})));
  }
}
