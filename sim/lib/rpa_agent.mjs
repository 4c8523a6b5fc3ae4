// A box's automation agent: POST /rpa/<operation> with a JSON object naming the instance in "name", answered
// with the envelope {code, message, data}. It serves every instance of its box (its shell runs in the
// instance's sandbox) and agent-only devices declared through the control API, with per-call faults and a
// call log. It listens on port 8000 of the box's address, or shares the box's listener when that is 8000.
import http from 'node:http';
import { performance } from 'node:perf_hooks';

export const AGENT_PORT = 8000;
// Every operation with the fields it needs ("name" for all): a missing or mistyped field answers code 51.
const NUM = 'number';
const STR = 'string';
const OPERATIONS = {
  check: {}, connect: {}, is_screen_on: {}, dump_ui: {}, screenshot: {},
  open_app: { pkg: STR }, stop_app: { pkg: STR },
  click: { x: NUM, y: NUM }, double_click: { x: NUM, y: NUM }, long_press: { x: NUM, y: NUM, duration: NUM },
  click_text: { text: STR }, click_id: { resourceid: STR }, click_desc: { desc: STR },
  swipe: { x1: NUM, y1: NUM, x2: NUM, y2: NUM }, touch: { action: STR, x: NUM, y: NUM },
  input_text: { text: STR }, key: { code: NUM }, shell: { cmd: STR },
};
// A 1×1 grey PNG: the agent's screenshots carry no picture worth decoding here.
const SCREENSHOT = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNoAAAAggCBd81ytgAAAABJRU5ErkJggg==';
const TOUCH_ACTIONS = ['down', 'move', 'up'];
const UI_TREE = '<?xml version="1.0" encoding="UTF-8"?><hierarchy rotation="0"><node index="0" text="" ' +
  'resource-id="" class="android.widget.FrameLayout" bounds="[0,0][720,1280]" /></hierarchy>';
const FAULT_KNOBS = ['device', 'path', 'from', 'to', 'delayMs', 'code', 'message', 'codeText', 'codeFloat', 'codeHuge',
  'messageNumber', 'html', 'status500', 'rawControl', 'cut', 'oversize', 'reset'];
const MAX_BODY = 1024 * 1024;
const LOG_LIMIT = 20000;

const nowMs = () => performance.timeOrigin + performance.now(); // epoch ms with sub-ms digits

export class RpaAgent {
  constructor(box) {
    this.box = box;
    this.devices = new Map(); // name -> agent-only device
    this.faults = []; // {device, path, from, to, seen, ...knobs}
    this.calls = []; // the call log
    this.down = false;
    this.server = null; // own listener, when the box API is not on the agent port
  }

  async start() {
    if (this.box.apiPort === AGENT_PORT) return;
    this.server = http.createServer((req, res) => this.handle(req, res));
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen({ host: this.box.ip, port: AGENT_PORT, exclusive: true }, resolve);
    });
    this.server.on('error', () => {});
  }

  async stop() {
    if (!this.server) return;
    this.server.closeAllConnections();
    await new Promise((r) => this.server.close(r));
    this.server = null;
  }

  // Agent down: its own listener closes (connections are refused); on a shared listener calls are reset.
  async setDown(down) {
    this.down = !!down;
    if (this.box.apiPort === AGENT_PORT) return;
    if (this.down) await this.stop();
    else if (!this.server) await this.start();
  }

  addDevice(spec) {
    if (!spec || typeof spec.name !== 'string' || !spec.name) throw Object.assign(new Error('name is required'), { status: 400 });
    const [w, h] = String(spec.screen || '1080x2400').split('x').map(Number);
    this.devices.set(spec.name, {
      name: spec.name,
      w, h,
      override: spec.override || '', // "WxH" shown as Override size
      screenOn: spec.screenOn !== false,
      foreground: spec.foreground || 'com.android.launcher3',
      openAppTakes: spec.openAppTakes !== false,
      wmOutput: spec.wmOutput, // a scripted "wm size" output
      uiTree: spec.uiTree || '', // "empty" or "fail": what dump_ui answers
    });
  }

  addFault(spec) {
    for (const k of Object.keys(spec)) if (!FAULT_KNOBS.includes(k)) throw Object.assign(new Error(`unknown fault knob ${k}`), { status: 400 });
    this.faults.push({ from: 1, to: Infinity, ...spec, to: spec.to ?? Infinity, seen: 0 });
  }

  // The fault for this call, counting the call against every fault whose device and path match.
  faultFor(device, path) {
    let hit = null;
    for (const f of this.faults) {
      if (f.device !== undefined && f.device !== device) continue;
      if (f.path !== undefined && f.path !== path) continue;
      f.seen += 1;
      if (!hit && f.seen >= f.from && f.seen <= f.to) hit = f;
    }
    return hit;
  }

  async control(method, rest, body) {
    const [what] = rest;
    const is = (m) => method === m && rest.length === 1;
    if (what === 'devices' && is('POST')) { this.addDevice(body); return { ok: true }; }
    if (what === 'faults' && is('POST')) { this.addFault(body); return { ok: true }; }
    if (what === 'faults' && is('DELETE')) { this.faults = []; return { ok: true }; }
    if (what === 'calls' && is('GET')) return this.calls;
    if (what === 'calls' && is('DELETE')) { this.calls = []; return { ok: true }; }
    if (what === 'down' && is('POST')) { await this.setDown(body.down !== false); return { ok: true }; }
    return undefined;
  }

  async handle(req, res) {
    const arrived = nowMs();
    const chunks = [];
    let size = 0;
    for await (const c of req) {
      size += c.length;
      if (size <= MAX_BODY) chunks.push(c);
    }
    const text = Buffer.concat(chunks).toString('utf8');
    const path = new URL(req.url, 'http://agent').pathname;
    let body = null;
    try { body = JSON.parse(text); } catch {}
    const device = body && typeof body === 'object' && !Array.isArray(body) && typeof body.name === 'string' ? body.name : null;
    const entry = { device, path, body: text, code: null, arrivedMs: arrived, repliedMs: null };
    this.calls.push(entry);
    if (this.calls.length > LOG_LIMIT) this.calls.splice(0, this.calls.length - LOG_LIMIT);
    if (this.down) {
      entry.code = 'down';
      req.socket.resetAndDestroy();
      return;
    }
    const fault = this.faultFor(device, path);
    if (fault?.delayMs) await new Promise((r) => setTimeout(r, fault.delayMs));
    if (fault?.reset) {
      entry.code = 'reset';
      entry.repliedMs = nowMs();
      req.socket.resetAndDestroy();
      return;
    }
    let reply = fault ? this.faultReply(fault) : null;
    if (!reply) {
      const envelope = await this.operate(path, body, device);
      reply = { status: 200, type: 'application/json', text: JSON.stringify(envelope), code: envelope.code };
    }
    entry.code = reply.code;
    entry.repliedMs = nowMs();
    if (reply.cut) {
      // Announces more than it sends, then closes: the body is cut off.
      res.writeHead(reply.status, { 'Content-Type': reply.type, 'Content-Length': Buffer.byteLength(reply.text) + 100 });
      res.flushHeaders();
      res.write(reply.text, () => setTimeout(() => res.socket?.destroy(), 20));
      return;
    }
    if (reply.bytes) return this.box.streamBytes(res, 200, reply.bytes);
    res.writeHead(reply.status, { 'Content-Type': reply.type, 'Content-Length': Buffer.byteLength(reply.text) });
    res.end(reply.text);
  }

  // A scripted reply for a faulted call, or null to answer normally.
  faultReply(f) {
    const json = (obj, extra = {}) => ({ status: 200, type: 'application/json', text: JSON.stringify(obj), code: obj.code, ...extra });
    if (f.html) return { status: Number.isInteger(f.html) && f.html >= 400 ? f.html : 502, type: 'text/html', text: '<html><body>' + 'x'.repeat(600) + '</body></html>', code: 'html' };
    if (f.codeText) return json({ code: '0', data: null });
    if (f.codeFloat) return { status: 200, type: 'application/json', text: '{"code":0.0,"data":1}', code: 'float' };
    if (f.codeHuge) return { status: 200, type: 'application/json', text: '{"code":9223372036854775808,"message":"huge"}', code: 'huge' };
    if (f.messageNumber) return json({ code: 5, message: 7 });
    if (f.status500) return json({ code: f.code ?? 500, message: f.message ?? 'internal error' }, { status: 500 });
    if (f.rawControl) return { status: 200, type: 'application/json', text: '{"code":0,"data":{"output":"Physical size:\t1080x2400\r\u0085"}}', code: 0 };
    if (f.cut) return { status: 200, type: 'application/json', text: '{"code":0,"da', code: 'cut', cut: true };
    if (f.oversize) return { status: 200, type: 'application/json', bytes: f.oversize, code: 'oversize' };
    if (f.code !== undefined) return json({ code: f.code, message: f.message ?? 'fault' });
    return null;
  }

  async operate(path, body, device) {
    const op = path.startsWith('/rpa/') ? path.slice(5) : '';
    if (!body || typeof body !== 'object' || Array.isArray(body) || typeof body.name !== 'string') return { code: 400, message: 'body must be an object with a string name' };
    if (!Object.hasOwn(OPERATIONS, op)) return { code: 404, message: `unknown operation ${path}` };
    for (const [field, type] of Object.entries(OPERATIONS[op])) {
      if (typeof body[field] !== type || (type === STR && !body[field])) return { code: 51, message: `missing field ${field}` };
    }
    if (op === 'touch' && (!TOUCH_ACTIONS.includes(body.action) || !isTouchId(body.touchId))) return { code: 51, message: 'bad touch action or touchId' };
    const agentOnly = this.devices.get(device);
    const inst = agentOnly ? null : [...this.box.instances.values()].find((i) => i.name === device);
    if (!agentOnly && !inst) return { code: 1, message: `device ${device} not found` };
    const ok = (data) => (data === undefined ? { code: 0, message: 'success' } : { code: 0, message: 'success', data });
    if (op === 'shell') {
      if (typeof body.cmd !== 'string') return { code: 2, message: 'cmd must be a string' };
      if (body.timeout !== undefined && !(Number.isInteger(body.timeout) && body.timeout > 0)) return { code: 51, message: 'timeout must be whole seconds' };
      if (agentOnly) return ok({ output: this.fakeShell(agentOnly, body.cmd), exitCode: 0 });
      const { output, exitCode } = await instanceShell(inst, body.cmd);
      return ok({ output, exitCode });
    }
    const state = agentOnly || instanceState(inst);
    if (op === 'dump_ui') {
      const tree = agentOnly ? agentOnly.uiTree : inst.knobs.uiTree;
      if (tree === 'fail') return { code: 9, message: 'uiautomator dump failed' };
      return ok({ xml: tree === 'empty' ? '' : UI_TREE });
    }
    if (op === 'screenshot') return ok({ image: SCREENSHOT, width: agentOnly ? agentOnly.w : 0 });
    if (op === 'is_screen_on') return ok({ on: state.screenOn });
    if (op === 'key') {
      if (body.code === 26) state.screenOn = true;
      return ok();
    }
    if (op === 'open_app') {
      if (agentOnly && !agentOnly.openAppTakes) return ok();
      if (agentOnly) agentOnly.foreground = body.pkg;
      else await instanceShell(inst, `mkdir -p /sim-state && printf %s '${body.pkg.replace(/'/g, '')}' > /sim-state/foreground`);
      return ok();
    }
    return ok();
  }

  fakeShell(d, cmd) {
    if (cmd === 'wm size') {
      if (d.wmOutput !== undefined) return d.wmOutput;
      return `Physical size: ${d.w}x${d.h}\n` + (d.override ? `Override size: ${d.override}\n` : '');
    }
    if (cmd.startsWith('dumpsys activity activities')) return `  topResumedActivity=ActivityRecord{1a2b3c u0 ${d.foreground}/.MainActivity t12}\n`;
    if (cmd.startsWith('dumpsys window')) return `  mCurrentFocus=Window{4d5e6f u0 ${d.foreground}/${d.foreground}.MainActivity}\n`;
    return '';
  }
}

// Screen state of an instance device, kept by the agent (the instance has no display of its own).
const instanceStates = new WeakMap();
function instanceState(inst) {
  if (!instanceStates.has(inst)) instanceStates.set(inst, { screenOn: inst.knobs.screenOn !== false });
  return instanceStates.get(inst);
}

const isTouchId = (id) => id === undefined || (Number.isInteger(id) && id >= 0 && id <= 9);

function instanceShell(inst, cmd) {
  return new Promise((resolve) => {
    const p = inst.sandbox.spawnInside(['/bin/sh', '-c', cmd], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.on('close', (code) => resolve({ output: out, exitCode: code }));
    p.on('error', () => resolve({ output: out, exitCode: -1 }));
  });
}
