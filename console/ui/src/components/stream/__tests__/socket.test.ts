import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { relayUrl, RETRIES_EXHAUSTED_TEXT, StreamSocket } from '../StreamSocket';

class FakeSocket {
  static all: FakeSocket[] = [];
  readyState = 0;
  binaryType = '';
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  send(s: string) {
    this.sent.push(s);
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  drop() {
    this.readyState = 3;
    this.onclose?.();
  }
}

describe('relay socket', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    FakeSocket.all = [];
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    [{ port: 5, device: '10.0.0.2:5555', role: 'master' }, 'ws://127.0.0.1:5/stream?device=10.0.0.2%3A5555&role=master'],
    [
      { port: 5, device: 'd', role: 'viewer', params: { maxSize: 720.4, maxFps: 30, bitRate: 4e6 }, audio: true, direct: { video: 1, control: 2 } },
      'ws://127.0.0.1:5/stream?device=d&role=viewer&maxSize=720&maxFps=30&bitRate=4000000&audio=1&directVideo=1&directControl=2',
    ],
    [
      { port: 5, device: 'h:554', role: 'master', engine: 'rtsp', ctrlPort: 9, identity: 'h:5555', audio: true, direct: { video: 1, control: 0 } },
      'ws://127.0.0.1:5/stream?device=h%3A554&role=master&engine=rtsp&ctrlPort=9&identity=h%3A5555',
    ],
  ] as const)('builds the address %#', (o, url) => {
    expect(relayUrl(o as never)).toBe(url);
  });

  it('retries after 500, 2000, 5000, 10000 and 30000 ms, then reports the retries exhausted', () => {
    const texts: Record<string, unknown>[] = [];
    const s = new StreamSocket({ port: 1, device: 'd', role: 'master' }, { onText: (m) => texts.push(m), onBinary: () => {} }, (u) => new FakeSocket(u) as never);
    s.connect();
    for (const delay of [500, 2000, 5000, 10000, 30000]) {
      FakeSocket.all.at(-1)!.drop();
      vi.advanceTimersByTime(delay - 1);
      const before = FakeSocket.all.length;
      vi.advanceTimersByTime(1);
      expect(FakeSocket.all.length).toBe(before + 1);
    }
    FakeSocket.all.at(-1)!.drop();
    expect(texts.at(-1)).toEqual({ type: 'status', state: 'closed', message: RETRIES_EXHAUSTED_TEXT });
    expect(texts.filter((t) => t.state === 'reconnecting')).toHaveLength(5);
  });

  it('waits for an offline instance without limit until an explicit reconnect, and an open resets the count', () => {
    const texts: Record<string, unknown>[] = [];
    const s = new StreamSocket({ port: 1, device: 'd', role: 'master' }, { onText: (m) => texts.push(m), onBinary: () => {} }, (u) => new FakeSocket(u) as never);
    s.connect();
    FakeSocket.all[0].onmessage?.({ data: JSON.stringify({ type: 'status', state: 'device-offline' }) });
    for (let i = 0; i < 10; i++) {
      FakeSocket.all.at(-1)!.drop();
      vi.advanceTimersByTime(2000);
    }
    expect(FakeSocket.all).toHaveLength(11);
    expect(texts.some((t) => t.state === 'closed')).toBe(false);
    s.reconnect();
    FakeSocket.all.at(-1)!.open();
    expect(s.send({ op: 'home' })).toBe(true);
    FakeSocket.all.at(-1)!.drop();
    vi.advanceTimersByTime(500);
    expect(FakeSocket.all).toHaveLength(13);
  });

  it('passes binary payloads on and ignores text that is not JSON', () => {
    const bins: Uint8Array[] = [];
    const texts: unknown[] = [];
    const s = new StreamSocket({ port: 1, device: 'd', role: 'master' }, { onText: (m) => texts.push(m), onBinary: (b) => bins.push(b) }, (u) => new FakeSocket(u) as never);
    s.connect();
    const ws = FakeSocket.all[0];
    ws.onmessage?.({ data: 'not json' });
    ws.onmessage?.({ data: new Uint8Array([1, 2]).buffer });
    ws.onmessage?.({ data: new ArrayBuffer(0) });
    expect(texts).toEqual([]);
    expect(bins.map((b) => Array.from(b))).toEqual([[1, 2]]);
    expect(s.send({ op: 'x' })).toBe(false); // not open yet
    s.close();
    ws.drop();
    vi.advanceTimersByTime(60000);
    expect(FakeSocket.all).toHaveLength(1);
  });
});
