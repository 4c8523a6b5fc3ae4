// The map runs in a sandboxed frame (scripts only: no same origin, no top navigation), so the service's script
// never shares a realm with the console's bridge. The frame and the dialog talk by postMessage; the dialog only
// takes messages whose source is its own frame.

export type FrameToPage =
  | { type: 'ready' }
  | { type: 'error'; message: string }
  | { type: 'point'; lat: number; lng: number }
  | { type: 'address'; seq: number; address: string }
  | { type: 'suggest'; seq: number; items: { name: string; district: string; address: string; lat: number | null; lng: number | null }[] }
  | { type: 'place'; seq: number; lat: number | null; lng: number | null };

export type PageToFrame =
  | { type: 'load'; base: string; key: string; securityCode: string; lat: number; lng: number }
  | { type: 'setPoint'; lat: number; lng: number; center: boolean; zoom?: number }
  | { type: 'zoom'; delta: number }
  | { type: 'geocode'; seq: number; lat: number; lng: number }
  | { type: 'suggest'; seq: number; text: string }
  | { type: 'place'; seq: number; text: string };

export const MAP_FRAME_SANDBOX = 'allow-scripts';
export const MAP_LOAD_TIMEOUT_MS = 15000;

export function isFrameMessage(v: unknown): v is FrameToPage {
  if (typeof v !== 'object' || v === null) return false;
  const t = (v as { type?: unknown }).type;
  return typeof t === 'string' && ['ready', 'error', 'point', 'address', 'suggest', 'place'].includes(t);
}

// The frame's document. Everything it does comes from the page's messages; it answers only its parent.
export const MAP_FRAME_DOC = `<!doctype html><html><head><meta charset="utf-8">
<style>html,body,#map{margin:0;width:100%;height:100%;}</style></head><body><div id="map"></div><script>
(function () {
  var map = null, marker = null, auto = null, search = null, geocoder = null;
  function post(m) { parent.postMessage(m, '*'); }
  function fail(text) { post({ type: 'error', message: text }); }
  function setPoint(lat, lng) { if (marker) marker.setPosition([lng, lat]); }
  function load(m) {
    if (window.AMap) return start(m);
    window._AMapSecurityConfig = { securityJsCode: m.securityCode };
    var old = document.getElementById('amap-jsapi-v2');
    if (old) old.remove();
    var s = document.createElement('script');
    s.id = 'amap-jsapi-v2';
    s.async = true;
    var url = m.base + '/maps?v=2.0&key=' + encodeURIComponent(m.key);
    var host = (m.base.match(/^https?:\\/\\/([^/]+)/) || [])[1] || m.base;
    var done = false;
    var timer = setTimeout(function () { if (done) return; done = true; fail('高德地图脚本加载超时（检查网络能否访问 ' + host + '）'); }, ${MAP_LOAD_TIMEOUT_MS});
    s.onload = function () {
      if (done) return; done = true; clearTimeout(timer);
      if (!window.AMap) return fail('高德脚本已加载但未挂载 AMap 全局对象（Key 无效时高德会静默失败）');
      start(m);
    };
    s.onerror = function () {
      if (done) return; done = true; clearTimeout(timer); s.remove();
      fail('高德地图脚本加载失败：网络不通，或该 Key 未正确绑定「Web端(JS API)」');
    };
    s.src = url;
    document.head.appendChild(s);
  }
  function start(m) {
    try {
      map = new AMap.Map('map', { viewMode: '2D', zoom: 12, center: [m.lng, m.lat] });
      marker = new AMap.Marker({ position: [m.lng, m.lat], draggable: true, anchor: 'bottom-center' });
      map.add(marker);
      marker.on('dragend', function (e) { post({ type: 'point', lat: e.lnglat.getLat(), lng: e.lnglat.getLng() }); });
      map.on('click', function (e) { setPoint(e.lnglat.getLat(), e.lnglat.getLng()); post({ type: 'point', lat: e.lnglat.getLat(), lng: e.lnglat.getLng() }); });
      AMap.plugin(['AMap.AutoComplete', 'AMap.PlaceSearch', 'AMap.Geocoder'], function () {
        auto = new AMap.AutoComplete({ city: '全国' });
        search = new AMap.PlaceSearch({ pageSize: 10 });
        geocoder = new AMap.Geocoder();
        post({ type: 'ready' });
      });
    } catch (e) { fail(String(e && e.message || e)); }
  }
  window.addEventListener('message', function (ev) {
    if (ev.source !== parent) return;
    var m = ev.data || {};
    if (m.type === 'load') load(m);
    else if (m.type === 'setPoint') { setPoint(m.lat, m.lng); if (map && m.center) { map.setZoomAndCenter(m.zoom || 14, [m.lng, m.lat]); } }
    else if (m.type === 'zoom' && map) map.setZoom(map.getZoom() + m.delta);
    else if (m.type === 'geocode' && geocoder) geocoder.getAddress([m.lng, m.lat], function (status, r) {
      post({ type: 'address', seq: m.seq, address: status === 'complete' && r && r.regeocode ? r.regeocode.formattedAddress : '' });
    });
    else if (m.type === 'suggest' && auto) auto.search(m.text, function (status, r) {
      var tips = (r && r.tips) || [];
      post({ type: 'suggest', seq: m.seq, items: tips.map(function (t) { return { name: t.name || '', district: t.district || '', address: typeof t.address === 'string' ? t.address : '',
        lat: t.location ? t.location.getLat() : null, lng: t.location ? t.location.getLng() : null }; }) });
    });
    else if (m.type === 'place' && search) search.search(m.text, function (status, r) {
      var p = r && r.poiList && r.poiList.pois && r.poiList.pois[0];
      post({ type: 'place', seq: m.seq, lat: p && p.location ? p.location.getLat() : null, lng: p && p.location ? p.location.getLng() : null });
    });
  });
})();
</script></body></html>`;
