#!/usr/bin/python3
# How many changed canvas pixels per second the web view shows, with nothing else on the page: the ceiling under the
# devices page's live wall. A page of N canvases the size of a wall tile ("smooth" frames on a 1440x900 wall), each
# given a fresh picture 30 times a second with putImageData, on the page's thread or (--workers) from four workers
# drawing on transferred canvases, in a WebKitGTK web view painting on the CPU as the console does on a machine
# without a GPU. Run by hand under a virtual display (Debian's python; gir1.2-webkit2-4.1):
#   xvfb-run -a -s "-screen 0 3840x2160x24" /usr/bin/python3 bench/web_view_canvas_ceiling.py
#       [--tiles 52] [--window 3840x2160] [--tile 240x432] [--seconds 10] [--workers]
# Reports the page's rendering updates per second (its animation frames: each shows the canvases changed since the
# one before), the pictures put per tile per second, the changed pixels shown per second, and the CPU of the web
# process and of this process (the web view's other end) by thread.
import argparse
import json
import os
import threading
import time

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('WebKit2', '4.1')
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

PAGE = """<!doctype html><html><head><style>
body { margin: 0; padding: 8px; display: flex; flex-wrap: wrap; gap: 8px; background: #fff; }
.tile { background: #000; }
canvas { display: block; }
</style></head><body><script>
const cfg = __CFG__;
const paintLoop = `
  const tiles = [];
  let puts = 0, phase = 0;
  function add(canvas) {
    const ctx = canvas.getContext('2d');
    const image = ctx.createImageData(canvas.width, canvas.height);
    image.data.fill(255);
    tiles.push({ ctx, image });
  }
  setInterval(() => {
    phase += 1;
    for (const t of tiles) {
      const d = t.image.data;
      for (let i = 0; i < d.length; i += 4) d[i] = (i + phase * 8) & 255;
      t.ctx.putImageData(t.image, 0, 0);
      puts += 1;
    }
  }, 1000 / 30);
`;
const canvases = [];
for (let i = 0; i < cfg.tiles; i += 1) {
  const tile = document.body.appendChild(document.createElement('div'));
  tile.className = 'tile';
  const c = tile.appendChild(document.createElement('canvas'));
  c.width = cfg.w;
  c.height = cfg.h;
  canvases.push(c);
}
let countPuts;
if (cfg.workers) {
  const src = paintLoop + 'onmessage = (e) => { if (e.data.canvas) add(e.data.canvas); else postMessage(puts); };';
  const url = URL.createObjectURL(new Blob([src], { type: 'text/javascript' }));
  const workers = Array.from({ length: 4 }, () => new Worker(url));
  canvases.forEach((c, i) => {
    const off = c.transferControlToOffscreen();
    workers[i % workers.length].postMessage({ canvas: off }, [off]);
  });
  const seen = workers.map(() => 0);
  workers.forEach((w, i) => (w.onmessage = (e) => (seen[i] = e.data)));
  countPuts = () => { workers.forEach((w) => w.postMessage({})); return seen.reduce((a, b) => a + b, 0); };
} else {
  const run = new Function(paintLoop + 'return { add, puts: () => puts };')();
  canvases.forEach((c) => run.add(c));
  countPuts = run.puts;
}
let frames = 0;
const frame = () => { frames += 1; requestAnimationFrame(frame); };
requestAnimationFrame(frame);
let mark = null;
window.benchMark = () => { mark = { t: performance.now(), frames, puts: countPuts() }; return 'ok'; };
window.benchRead = () => {
  const s = (performance.now() - mark.t) / 1000;
  return JSON.stringify({ updates: (frames - mark.frames) / s, puts: (countPuts() - mark.puts) / s });
};
</script></body></html>"""


def thread_ticks(pids):
    out = {}
    for pid in pids:
        try:
            comm = open(f'/proc/{pid}/comm').read().strip()
            for tid in os.listdir(f'/proc/{pid}/task'):
                stat = open(f'/proc/{pid}/task/{tid}/stat').read()
                name = stat[stat.index('(') + 1:stat.rindex(')')]
                f = stat[stat.rindex(')') + 2:].split()
                out[tid] = (f'{comm}/{name}', int(f[11]) + int(f[12]))
        except OSError:
            pass
    return out


def web_processes():
    pids = []
    for pid in os.listdir('/proc'):
        try:
            if pid.isdigit() and open(f'/proc/{pid}/comm').read().strip() == 'WebKitWebProces':
                pids.append(pid)
        except OSError:
            pass
    return pids


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--tiles', type=int, default=52)
    ap.add_argument('--window', default='3840x2160')
    ap.add_argument('--tile', default='240x432')
    ap.add_argument('--seconds', type=float, default=10)
    ap.add_argument('--workers', action='store_true')
    a = ap.parse_args()
    ww, wh = (int(v) for v in a.window.split('x'))
    tw, th = (int(v) for v in a.tile.split('x'))
    cfg = {'tiles': a.tiles, 'w': tw, 'h': th, 'workers': a.workers}

    window = Gtk.Window()
    window.set_default_size(ww, wh)
    settings = WebKit2.Settings()
    settings.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
    view = WebKit2.WebView.new_with_settings(settings)
    window.add(view)
    window.show_all()
    view.load_html(PAGE.replace('__CFG__', json.dumps(cfg)), 'http://127.0.0.1/')

    def js(script, then):
        def done(v, res, _):
            then(v.evaluate_javascript_finish(res).to_string())
        GLib.idle_add(lambda: view.evaluate_javascript(script, -1, None, None, None, done, None) and False)

    result = {}

    def report(page):
        p = json.loads(page)
        dt = time.time() - result['t0']
        after = thread_ticks(web_processes() + [str(os.getpid())])
        rows = sorted(((t - result['ticks'].get(tid, (n, 0))[1]) / dt, n) for tid, (n, t) in after.items())[::-1]
        busy = ', '.join(f'{n} {c:.0f} %' for c, n in rows[:6] if c >= 2)
        shown = min(p['updates'], p['puts'] / a.tiles)
        print(f"{a.tiles} canvases of {tw}x{th} in a {a.window} window, pictures put {'by 4 workers' if a.workers else 'on the page thread'}:")
        print(f"  rendering updates {p['updates']:.1f}/s; pictures put per tile {p['puts'] / a.tiles:.1f}/s; "
              f"changed pixels shown about {shown * a.tiles * tw * th / 1e6:.0f} M/s (tiles at {shown:.1f} fps)")
        print(f"  busiest threads: {busy}")
        Gtk.main_quit()

    def measure():
        time.sleep(5)  # the page settles and the workers have their canvases
        result['ticks'] = thread_ticks(web_processes() + [str(os.getpid())])
        result['t0'] = time.time()
        js('benchMark()', lambda _: None)
        time.sleep(a.seconds)
        js('benchRead()', report)

    threading.Thread(target=measure, daemon=True).start()
    Gtk.main()


if __name__ == '__main__':
    main()
