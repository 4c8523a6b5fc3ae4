// Under automation only: several stream viewers side by side in one page, each with its counters, so that a bench
// can watch many instances at once in the real web view.
import { createApp, h, type App } from 'vue';
import { invoke } from '../api/desktop';
import StreamCanvas from '../components/stream/StreamCanvas.vue';
import type { StreamParams } from '../components/stream/StreamSocket';

export interface WallDevice {
  hostIp: string;
  adbPort: string | number;
}

export interface WallOptions {
  tileWidth?: number;
  params?: StreamParams | null;
}

export interface WallViewerStats {
  device: string;
  decoded: number;
  painted: number;
  dropped: number;
  paintPath: string | null;
  firstPaintMs: number | null;
}

interface ViewerCounters {
  decodedFrames(): number;
  paintedFrames(): number;
  paintPath(): string | null;
  droppedFrames(): number;
}

let mounted: { app: App; host: HTMLElement } | null = null;

// Mounts one viewer per device (replacing an earlier wall); first-paint times count from this call.
export async function mountViewerWall(devices: WallDevice[], options: WallOptions = {}): Promise<void> {
  unmountViewerWall();
  const opened = performance.now();
  const { port } = await invoke<{ port: number }>('stream_relay_start');
  const viewers: (ViewerCounters | null)[] = devices.map(() => null);
  const firstPaint: (number | null)[] = devices.map(() => null);
  const host = document.createElement('div');
  host.dataset.test = 'viewer-wall';
  host.style.cssText = 'position:fixed;inset:0;z-index:99999;overflow:auto;background:#000;display:flex;flex-wrap:wrap;gap:2px';
  document.body.appendChild(host);
  const app = createApp({
    render: () =>
      devices.map((d, i) =>
        h(StreamCanvas, {
          key: `${d.hostIp}:${d.adbPort}`,
          hostIp: d.hostIp,
          adbPort: d.adbPort,
          relayPort: port,
          interactive: false,
          displayWidth: options.tileWidth ?? 180,
          params: options.params ?? null,
          ref: (v: unknown) => (viewers[i] = (v as ViewerCounters | null) ?? null),
          onReady: () => {
            if (firstPaint[i] === null) firstPaint[i] = performance.now() - opened;
          },
        }),
      ),
  });
  app.mount(host);
  mounted = { app, host };
  (window as unknown as Record<string, unknown>).__vornaleWallStats = (): WallViewerStats[] =>
    devices.map((d, i) => ({
      device: `${d.hostIp}:${d.adbPort}`,
      decoded: viewers[i]?.decodedFrames() ?? 0,
      painted: viewers[i]?.paintedFrames() ?? 0,
      paintPath: viewers[i]?.paintPath() ?? null,
      dropped: viewers[i]?.droppedFrames() ?? 0,
      firstPaintMs: firstPaint[i] === null ? null : Math.round(firstPaint[i]!),
    }));
}

export function unmountViewerWall(): void {
  if (!mounted) return;
  mounted.app.unmount();
  mounted.host.remove();
  mounted = null;
}
