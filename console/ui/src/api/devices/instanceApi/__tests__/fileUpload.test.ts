import { afterEach, describe, expect, it, vi } from 'vitest';
import { uploadToInstance } from '../../instanceOps';

// The browser's request object as the device proxy drives it: `finish` plays the events of one outcome.
let finish: (xhr: FakeXhr) => void = () => undefined;
class FakeXhr {
  static last: FakeXhr | null = null;
  url = '';
  timeout = 0;
  status = 0;
  responseText = '';
  sent: FormData | null = null;
  upload: { onprogress: ((e: { lengthComputable: boolean; loaded: number; total: number }) => void) | null } = { onprogress: null };
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  ontimeout: (() => void) | null = null;
  open(_method: string, url: string) {
    this.url = url;
  }
  send(body: FormData) {
    this.sent = body;
    FakeXhr.last = this;
    queueMicrotask(() => finish(this));
  }
}

afterEach(() => vi.unstubAllGlobals());

describe('upload into an instance from a plain browser', () => {
  const file = new File(['x'.repeat(1000)], 'notes.txt', { type: 'text/plain' });

  it('posts the form to the device proxy with a 120 s limit and reports real progress in file bytes', async () => {
    vi.stubGlobal('XMLHttpRequest', FakeXhr);
    finish = (xhr) => {
      for (const loaded of [0, 600, 1200]) xhr.upload.onprogress?.({ lengthComputable: true, loaded, total: 1200 });
      xhr.status = 200;
      xhr.responseText = '{"code":200,"msg":"上传成功"}';
      xhr.onload?.();
    };
    const seen: [number, number][] = [];
    expect(await uploadToInstance('127.0.0.9', 9082, file, (sent, total) => seen.push([sent, total]))).toBe('上传成功');
    expect(FakeXhr.last!.url).toBe('/device-api/9082/upload');
    expect(FakeXhr.last!.timeout).toBe(120000);
    expect((FakeXhr.last!.sent!.get('file') as File).name).toBe('notes.txt');
    expect(seen).toEqual([[0, 1000], [0, 1000], [500, 1000], [1000, 1000], [1000, 1000]]);
  });

  it.each([
    ['a time-out', (xhr: FakeXhr) => xhr.ontimeout?.(), '直传超时'],
    ['an unreachable proxy', (xhr: FakeXhr) => xhr.onerror?.(), '设备代理不可达（/device-api/9082/upload），请确认开发服务器正在运行'],
  ])('%s reads as such', async (_what, outcome, text) => {
    vi.stubGlobal('XMLHttpRequest', FakeXhr);
    finish = outcome;
    await expect(uploadToInstance('127.0.0.9', 9082, file)).rejects.toThrow(text);
  });
});
