// A fake web map service on its own loopback address: the browser map script (a global AMap with Map, Marker,
// LngLat and the AutoComplete, PlaceSearch and Geocoder plug-ins) drawing a plain grid whose pixels are linear to
// coordinates, no tiles; and GET /v3/ip answering from a test table. Faults: "hang" (the script never answers),
// "404" (the script is missing), "noGlobal" (the script loads but defines nothing).
// Control: POST /map {ipTable?: {ip: reply}, fault?} -> {ip, base}; POST /map/knobs {ipTable?, fault?};
// GET /map/requests.
import http from 'node:http';
import { listenOnFreeAddress } from './net_util.mjs';

const PORT = 80;

// Degrees per pixel at zoom z; the grid is centred on the map's centre.
const MAP_SCRIPT = `(function () {
  function LngLat(lng, lat) { this.lng = lng; this.lat = lat; }
  LngLat.prototype.getLng = function () { return this.lng; };
  LngLat.prototype.getLat = function () { return this.lat; };
  function scale(z) { return 0.01 * Math.pow(2, 12 - z); }
  function pos(p) { return Array.isArray(p) ? new LngLat(p[0], p[1]) : p; }
  function Map(id, o) {
    var el = typeof id === 'string' ? document.getElementById(id) : id;
    this.el = el; this.zoom = o.zoom || 12; this.center = pos(o.center); this.handlers = {}; this.markers = [];
    el.style.background = 'repeating-linear-gradient(0deg,#ddd 0 1px,transparent 1px 40px),repeating-linear-gradient(90deg,#ddd 0 1px,transparent 1px 40px)';
    el.style.position = 'relative';
    el.setAttribute('data-map', 'grid');
    var self = this;
    el.addEventListener('click', function (ev) {
      var r = el.getBoundingClientRect();
      var s = scale(self.zoom);
      var lnglat = new LngLat(self.center.lng + (ev.clientX - r.left - r.width / 2) * s, self.center.lat - (ev.clientY - r.top - r.height / 2) * s);
      (self.handlers.click || []).forEach(function (f) { f({ lnglat: lnglat }); });
    });
  }
  Map.prototype.on = function (n, f) { (this.handlers[n] = this.handlers[n] || []).push(f); };
  Map.prototype.add = function (m) { this.markers.push(m); m.map = this; };
  Map.prototype.getZoom = function () { return this.zoom; };
  Map.prototype.setZoom = function (z) { this.zoom = z; this.el.setAttribute('data-zoom', z); };
  Map.prototype.setZoomAndCenter = function (z, c) { this.zoom = z; this.center = pos(c); this.el.setAttribute('data-center', this.center.lng + ',' + this.center.lat); };
  Map.prototype.destroy = function () {};
  function Marker(o) { this.position = pos(o.position); this.handlers = {}; }
  Marker.prototype.on = function (n, f) { (this.handlers[n] = this.handlers[n] || []).push(f); };
  Marker.prototype.setPosition = function (p) { this.position = pos(p); };
  Marker.prototype.getPosition = function () { return this.position; };
  var PLACES = [{ name: '人民广场', district: '上海市黄浦区', address: '人民大道', lng: 121.4737, lat: 31.2304 }];
  function AutoComplete() {}
  AutoComplete.prototype.search = function (text, cb) {
    cb('complete', { tips: PLACES.filter(function (p) { return p.name.indexOf(text) >= 0; }).map(function (p) {
      return { name: p.name, district: p.district, address: p.address, location: new LngLat(p.lng, p.lat) }; }) });
  };
  function PlaceSearch() {}
  PlaceSearch.prototype.search = function (text, cb) {
    var p = PLACES.filter(function (x) { return x.name.indexOf(text) >= 0; })[0];
    cb('complete', { poiList: { pois: p ? [{ location: new LngLat(p.lng, p.lat) }] : [] } });
  };
  function Geocoder() {}
  Geocoder.prototype.getAddress = function (p, cb) { p = pos(p); cb('complete', { regeocode: { formattedAddress: '网格 ' + p.lng.toFixed(4) + ',' + p.lat.toFixed(4) } }); };
  window.AMap = { Map: Map, Marker: Marker, LngLat: LngLat, AutoComplete: AutoComplete, PlaceSearch: PlaceSearch, Geocoder: Geocoder,
    plugin: function (names, cb) { cb(); } };
})();`;

export class MapService {
  constructor({ ipFrom = 2, ipTo = 254 } = {}) {
    this.ipFrom = ipFrom;
    this.ipTo = ipTo;
    this.ipTable = {};
    this.fault = null;
    this.requests = [];
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.ip = null;
  }

  async start() {
    this.ip = await listenOnFreeAddress(this.server, PORT, this.ipFrom, this.ipTo);
  }

  async stop() {
    this.server.closeAllConnections();
    await new Promise((r) => this.server.close(r));
  }

  describe() {
    return { ip: this.ip, base: `http://${this.ip}:${PORT}` };
  }

  setKnobs({ ipTable, fault } = {}) {
    if (ipTable) this.ipTable = ipTable;
    if (fault !== undefined) this.fault = fault;
  }

  handle(req, res) {
    const url = new URL(req.url, `http://${this.ip}`);
    this.requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams) });
    const send = (status, type, body) => {
      res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body), 'Access-Control-Allow-Origin': '*' });
      res.end(body);
    };
    if (url.pathname === '/maps') {
      if (this.fault === 'hang') return; // never answers
      if (this.fault === '404') return send(404, 'text/plain', 'not found');
      return send(200, 'application/javascript', this.fault === 'noGlobal' ? '/* nothing */' : MAP_SCRIPT);
    }
    if (url.pathname === '/v3/ip') {
      const key = url.searchParams.get('key');
      if (!key) return send(200, 'application/json', JSON.stringify({ status: '0', info: 'INVALID_USER_KEY', infocode: '10001' }));
      const ip = url.searchParams.get('ip') || '';
      const row = this.ipTable[ip] ?? (/^(10|127|192\.168|172\.(1[6-9]|2\d|3[01]))\./.test(ip) ? { province: '局域网', city: [] } : { province: [], city: [], adcode: [], rectangle: [] });
      return send(200, 'application/json', JSON.stringify({ status: '1', info: 'OK', infocode: '10000', ...row }));
    }
    send(404, 'text/plain', 'no route');
  }
}

// Control routes under /map; undefined when the path is another's.
export async function mapRoute(services, method, parts, body) {
  const [a, sub] = parts;
  if (a !== 'map') return undefined;
  if (method === 'POST' && parts.length === 1) {
    if (!services.map) {
      const m = new MapService({ ipFrom: services.sim.ipFrom, ipTo: services.sim.ipTo });
      await m.start();
      services.map = m;
    }
    services.map.setKnobs(body || {});
    return services.map.describe();
  }
  if (!services.map) throw Object.assign(new Error('no map service'), { status: 404 });
  if (method === 'POST' && sub === 'knobs') {
    services.map.setKnobs(body || {});
    return { ok: true };
  }
  if (method === 'GET' && sub === 'requests') return services.map.requests;
  return undefined;
}
