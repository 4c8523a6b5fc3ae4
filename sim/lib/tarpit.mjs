// A tarpit: one port on a run of loopback addresses that accepts every connection and never answers, counting
// how many connections are open at once (what a scan that bounds its requests in flight must keep low).
import net from 'node:net';

export class Tarpit {
  constructor({ from, to, port }) {
    const [a, b, c, first] = String(from).split('.').map(Number);
    const last = Number(String(to).split('.')[3]);
    if (a !== 127 || ![b, c, first, last].every((n) => Number.isInteger(n) && n >= 0 && n <= 255) || last < first) {
      throw Object.assign(new Error('a tarpit needs a range 127.x.y.a to 127.x.y.b'), { status: 400 });
    }
    if (!Number.isInteger(port) || port < 1 || port > 65535) {
      throw Object.assign(new Error('port must be 1 to 65535'), { status: 400 });
    }
    this.prefix = `${a}.${b}.${c}.`;
    this.first = first;
    this.last = last;
    this.port = port;
    this.servers = []; // owned
    this.sockets = new Set(); // owned: the open connections
    this.bound = [];
    this.skipped = []; // addresses whose port another process holds
    this.accepted = 0;
    this.peak = 0;
  }

  async start() {
    for (let n = this.first; n <= this.last; n++) {
      const host = this.prefix + n;
      const server = net.createServer((sock) => this.hold(sock));
      try {
        await new Promise((resolve, reject) => {
          server.once('error', reject);
          server.listen({ host, port: this.port, exclusive: true }, resolve);
        });
        server.on('error', () => {});
        this.servers.push(server);
        this.bound.push(host);
      } catch (e) {
        if (e.code !== 'EADDRINUSE') throw e;
        this.skipped.push(host);
      }
    }
  }

  hold(sock) {
    this.accepted++;
    this.sockets.add(sock);
    this.peak = Math.max(this.peak, this.sockets.size);
    sock.on('error', () => {});
    sock.on('data', () => {}); // read and drop: a request never gets an answer
    sock.on('close', () => this.sockets.delete(sock));
  }

  describe() {
    return { port: this.port, bound: this.bound.length, skipped: this.skipped, accepted: this.accepted, open: this.sockets.size, peak: this.peak };
  }

  async stop() {
    for (const s of this.sockets) s.destroy();
    this.sockets.clear();
    await Promise.all(this.servers.map((s) => new Promise((r) => s.close(r))));
    this.servers = [];
  }
}
