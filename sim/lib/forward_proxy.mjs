// A logging forward proxy, as the system proxy variables name one: CONNECT tunnels for https and
// absolute-form requests for plain http. It listens on port 8000 of its own loopback address and only
// forwards to loopback addresses.
import http from 'node:http';
import net from 'node:net';
import { listenOnFreeAddress } from './net_util.mjs';

export const PROXY_PORT = 8000;

const isLoopback = (host) => /^127\.\d+\.\d+\.\d+$/.test(host) || host === '::1' || host === '[::1]' || host === 'localhost';

export class ForwardProxy {
  constructor({ ipFrom = 2, ipTo = 254 } = {}) {
    this.ipFrom = ipFrom;
    this.ipTo = ipTo;
    this.log = []; // owned: { t, kind: 'connect'|'forward', target, method? }
    this.sockets = new Set();
  }

  async start() {
    this.server = http.createServer((req, res) => this.forward(req, res));
    this.server.on('connect', (req, socket, head) => this.tunnel(req, socket, head));
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
    this.ip = await listenOnFreeAddress(this.server, PROXY_PORT, this.ipFrom, this.ipTo);
  }

  describe() {
    return { ip: this.ip, port: PROXY_PORT, url: `http://${this.ip}:${PROXY_PORT}` };
  }

  tunnel(req, client, head) {
    const [host, port] = req.url.split(/:(?=\d+$)/);
    this.log.push({ t: Date.now(), kind: 'connect', target: req.url });
    if (!isLoopback(host)) {
      client.end('HTTP/1.1 403 Forbidden\r\n\r\n');
      return;
    }
    const upstream = net.connect(Number(port), host.replace(/^\[|\]$/g, ''), () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head.length) upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    this.sockets.add(upstream);
    upstream.on('close', () => this.sockets.delete(upstream));
    upstream.on('error', () => client.destroy());
    client.on('error', () => upstream.destroy());
  }

  forward(req, res) {
    let target;
    try { target = new URL(req.url); } catch {
      res.writeHead(400).end();
      return;
    }
    this.log.push({ t: Date.now(), kind: 'forward', target: req.url, method: req.method });
    if (!isLoopback(target.hostname)) {
      res.writeHead(403).end();
      return;
    }
    const up = http.request({ host: target.hostname, port: target.port || 80, method: req.method, path: target.pathname + target.search, headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  }

  async stop() {
    for (const s of this.sockets) s.destroy();
    this.server.closeAllConnections();
    await new Promise((r) => this.server.close(r));
  }
}
