// The viewer's WebSocket to the console's relay: the address, and reconnection after a lost socket (without
// limit while the instance is offline, else by a short list of delays).
export interface StreamParams {
  maxSize: number;
  maxFps: number;
  bitRate: number;
}

export interface StreamSocketOptions {
  port: number;
  device: string;
  role: 'master' | 'viewer';
  params?: StreamParams | null;
  direct?: { video: number; control: number } | null;
  audio?: boolean;
  engine?: 'scrcpy' | 'rtsp';
  ctrlPort?: number | null;
  identity?: string;
  autoReconnect?: boolean;
}

export const RETRIES_EXHAUSTED_TEXT = '重连次数用尽';
export const RETRY_DELAYS_MS = [500, 2000, 5000, 10000, 30000];
export const OFFLINE_RETRY_MS = 2000;

export function relayUrl(o: StreamSocketOptions): string {
  let url = `ws://127.0.0.1:${o.port}/stream?device=${encodeURIComponent(o.device)}&role=${o.role}`;
  if (o.engine === 'rtsp') {
    url += '&engine=rtsp';
    if (o.ctrlPort && o.ctrlPort > 0) url += `&ctrlPort=${o.ctrlPort}`;
    url += `&identity=${encodeURIComponent(o.identity ?? '')}`;
  }
  if (o.params) {
    url += `&maxSize=${Math.round(o.params.maxSize)}&maxFps=${Math.round(o.params.maxFps)}&bitRate=${Math.round(o.params.bitRate)}`;
  }
  if (o.audio && o.engine !== 'rtsp') url += '&audio=1';
  if (o.direct && o.direct.video > 0 && o.direct.control > 0) url += `&directVideo=${o.direct.video}&directControl=${o.direct.control}`;
  return url;
}

export interface StreamSocketHandlers {
  onOpen?: () => void;
  onText: (message: Record<string, unknown>) => void;
  onBinary: (data: Uint8Array) => void;
}

type SocketFactory = (url: string) => WebSocket;

export class StreamSocket {
  private ws: WebSocket | null = null;
  private retries = 0;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private closedByUser = false;
  private waitingForDevice = false;

  constructor(
    public options: StreamSocketOptions,
    private readonly handlers: StreamSocketHandlers,
    private readonly factory: SocketFactory = (url) => new WebSocket(url),
  ) {}

  get open(): boolean {
    return !!this.ws && this.ws.readyState === 1;
  }

  connect(): void {
    if (this.ws || this.retryTimer) return;
    this.closedByUser = false;
    const ws = this.factory(relayUrl(this.options));
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => {
      this.retries = 0;
      this.handlers.onOpen?.();
    };
    ws.onmessage = (e: MessageEvent) => {
      if (typeof e.data === 'string') {
        let m: unknown;
        try {
          m = JSON.parse(e.data);
        } catch {
          return;
        }
        if (!m || typeof m !== 'object') return;
        const msg = m as Record<string, unknown>;
        if (msg.type === 'status' && msg.state === 'device-offline') this.waitingForDevice = true;
        this.handlers.onText(msg);
      } else if (e.data instanceof ArrayBuffer && e.data.byteLength > 0) {
        this.handlers.onBinary(new Uint8Array(e.data));
      }
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      if (!this.closedByUser) this.afterLoss();
    };
  }

  private afterLoss(): void {
    const auto = this.options.autoReconnect !== false;
    if (this.waitingForDevice && auto) {
      this.handlers.onText({ type: 'status', state: 'reconnecting' });
      this.schedule(OFFLINE_RETRY_MS);
      return;
    }
    if (!auto || this.retries >= RETRY_DELAYS_MS.length) {
      this.handlers.onText({ type: 'status', state: 'closed', message: RETRIES_EXHAUSTED_TEXT });
      return;
    }
    const delay = RETRY_DELAYS_MS[this.retries];
    this.retries += 1;
    this.handlers.onText({ type: 'status', state: 'reconnecting' });
    this.schedule(delay);
  }

  private schedule(ms: number): void {
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      this.connect();
    }, ms);
  }

  send(message: unknown): boolean {
    if (!this.open || !this.ws) return false;
    this.ws.send(JSON.stringify(message));
    return true;
  }

  close(): void {
    this.closedByUser = true;
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      ws.onclose = null;
      ws.onmessage = null;
      ws.close();
    }
  }

  reconnect(): void {
    this.close();
    this.retries = 0;
    this.waitingForDevice = false;
    this.connect();
  }

  setAutoReconnect(on: boolean): void {
    this.options.autoReconnect = on;
    if (!on && this.retryTimer) {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
    }
  }
}
