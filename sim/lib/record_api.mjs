// The instance API of a record-only instance (listed by its box, no sandbox): the same service as a sandboxed
// instance's on the record's API port, open only while the record runs, with its own route faults and log.
import { startInstanceApi } from './instance_api.mjs';

export class RecordApi {
  constructor(box, rec) {
    this.box = box;
    this.rec = rec;
    this.sim = box.sim;
    this.apiRoutes = new Map(); // path -> faults, as for a sandboxed instance
    this.logs = [];
    this.server = null;
    this.knobs = { screen: `${rec.doboxWidth}x${rec.doboxHeight}` };
    this.turn = Promise.resolve();
  }

  get port() {
    return Number(this.rec.portBindings['9082/tcp'][0].HostPort);
  }

  log(kind, fields) {
    this.logs.push({ t: Date.now(), kind, name: this.rec.name, ...fields });
    if (this.logs.length > 20000) this.logs.splice(0, 5000);
  }

  // Opens or closes the listener to match the record's status; calls run one after another.
  sync() {
    this.turn = this.turn.then(async () => {
      const running = this.rec.status === 'running';
      if (running && !this.server) this.server = await startInstanceApi(this, this.box.ip, this.port);
      else if (!running && this.server) await this.closeServer();
    });
    return this.turn;
  }

  async closeServer() {
    const s = this.server;
    this.server = null;
    s.closeAllConnections();
    await new Promise((r) => s.close(r));
  }

  close() {
    this.turn = this.turn.then(() => (this.server ? this.closeServer() : undefined));
    return this.turn;
  }
}
