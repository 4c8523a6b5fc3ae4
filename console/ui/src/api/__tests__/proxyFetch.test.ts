import { afterEach, describe, expect, it } from 'vitest';
import { BOX_UNREACHABLE_TEXT, BoxTransportError } from '../errors';
import { proxyFetch, relayFetchText, relayRequest, relayResponse, relayText, toBase64, type RelayRequest } from '../proxyFetch';
import { installShell, removeShell } from '../../test/fakeShell';

afterEach(removeShell);

describe('relay request shapes', () => {
  it.each([
    ['ftp://10.0.0.5/x', 'proxy_http 仅支持 http(s) URL: ftp://10.0.0.5/x'],
    ['http://10.0.0.5:8000', 'proxy_http 无法解析 URL: http://10.0.0.5:8000'],
    ['x'.repeat(80), 'proxy_http 仅支持 http(s) URL: ' + 'x'.repeat(64)],
  ])('refuses %s', async (url, message) => {
    await expect(relayRequest(url)).rejects.toThrow(message);
  });

  it('splits the address and carries a GET without body', async () => {
    expect(await relayRequest('http://10.0.0.5:8000/a/b?c=1')).toEqual({
      baseUrl: 'http://10.0.0.5:8000',
      method: 'GET',
      path: '/a/b?c=1',
      json: null,
      form: null,
      text: null,
      timeoutMs: null,
      headers: null,
    });
  });

  it.each([
    ['JSON text', '{"a":1}', { json: { a: 1 }, text: null, headers: null }],
    ['other text', 'hello', { json: null, text: 'hello', headers: { 'Content-Type': 'text/plain;charset=UTF-8' } }],
    ['URL parameters', new URLSearchParams({ a: '1', b: 'x y' }), { json: null, text: 'a=1&b=x+y', headers: { 'Content-Type': 'text/plain;charset=UTF-8' } }],
  ])('%s', async (_name, body, want) => {
    const r = await relayRequest('http://h:1/p', { method: 'post', body: body as BodyInit });
    expect({ json: r.json, text: r.text, headers: r.headers }).toEqual(want);
    expect(r.method).toBe('POST');
  });

  it('keeps a caller content type on text', async () => {
    const r = await relayRequest('http://h:1/p', { method: 'PUT', body: 'x', headers: [['Content-Type', 'text/csv']] });
    expect(r.headers).toEqual({ 'Content-Type': 'text/csv' });
  });

  it('sends form data as fields and Base64 files, without a content type', async () => {
    const form = new FormData();
    form.append('name', 'box');
    form.append('file', new File([new Uint8Array([1, 2, 3])], 'a.bin', { type: '' }));
    const r = await relayRequest('http://h:1/up', { method: 'POST', body: form, headers: { 'content-type': 'multipart/form-data', 'X-A': 'b' }, timeoutMs: 500 });
    expect(r.form).toEqual({
      fields: [{ name: 'name', value: 'box' }],
      files: [{ fieldName: 'file', filename: 'a.bin', contentType: 'application/octet-stream', dataB64: 'AQID' }],
    });
    expect(r.headers).toEqual({ 'X-A': 'b' });
    expect(r.timeoutMs).toBe(500);
  });

  it('refuses other bodies', async () => {
    await expect(relayRequest('http://h:1/p', { method: 'POST', body: new ArrayBuffer(2) })).rejects.toThrow(
      'proxy_http 不支持的请求体类型: ArrayBuffer',
    );
  });
});

describe('Base64 of file bytes', () => {
  it('matches the platform encoder for every tail length and all byte values', () => {
    const all = Uint8Array.from({ length: 256 * 3 + 2 }, (_, i) => (i * 7) & 255);
    for (let n = 0; n <= 8; n += 1) expect(toBase64(all.subarray(0, n))).toBe(Buffer.from(all.subarray(0, n)).toString('base64'));
    for (const n of [255, 256, all.length]) expect(toBase64(all.subarray(0, n))).toBe(Buffer.from(all.subarray(0, n)).toString('base64'));
  });
});

describe('reply text without a Response', () => {
  const b64 = (bytes: number[]) => Buffer.from(bytes).toString('base64');
  it.each<[string, Record<string, unknown>]>([
    ['text', { status: 200, text: '{"code":0,"data":"中文"}' }],
    ['text with a byte-order mark', { status: 200, text: '\uFEFF{"a":1}' }],
    ['text with two marks', { status: 200, text: '\uFEFF\uFEFFx' }],
    ['no text', { status: 500 }],
    ['bytes', { status: 200, bytesB64: b64([0x7b, 0x7d]) }],
    ['bytes with a mark and a bad byte', { status: 404, bytesB64: b64([0xef, 0xbb, 0xbf, 0x61, 0xff, 0x62]) }],
    ['no body status', { status: 204, text: 'ignored' }],
    ['not modified with bytes', { status: 304, bytesB64: b64([1, 2]) }],
  ])('%s reads as the Response would', async (_name, reply) => {
    const r = reply as { status: number };
    expect(relayText(r)).toEqual({ status: r.status, text: await relayResponse(r).text() });
  });
});

describe('through the relay', () => {
  it('shares identical GETs in flight, each caller reading its own body', async () => {
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    const { invoke } = installShell(async () => {
      await gate;
      return { status: 200, contentType: 'application/json', text: '{"code":0}' };
    });
    const a = proxyFetch('http://127.0.0.9:8000/info');
    const b = proxyFetch('http://127.0.0.9:8000/info');
    const c = proxyFetch('http://127.0.0.9:8000/info', { timeoutMs: 100 });
    release();
    const [ra, rb] = await Promise.all([a, b, c]);
    expect(invoke).toHaveBeenCalledTimes(2);
    expect(await ra.json()).toEqual({ code: 0 });
    expect(await rb.json()).toEqual({ code: 0 });
    await proxyFetch('http://127.0.0.9:8000/info');
    expect(invoke).toHaveBeenCalledTimes(3);
  });

  it('a shared call that fails fails every sharer alike, and the next call goes out afresh', async () => {
    let fail: (e: unknown) => void = () => {};
    const { invoke } = installShell(() => new Promise((_, reject) => (fail = reject)));
    const a = relayFetchText('http://127.0.0.9:8000/android');
    const b = proxyFetch('http://127.0.0.9:8000/android');
    await Promise.resolve();
    fail('connection reset by peer');
    const [ea, eb] = await Promise.all([a.catch((e) => e), b.catch((e) => e)]);
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(ea).toBeInstanceOf(BoxTransportError);
    expect(eb).toBe(ea);
    const next = relayFetchText('http://127.0.0.9:8000/android');
    expect(invoke).toHaveBeenCalledTimes(2);
    fail('again');
    await expect(next).rejects.toMatchObject({ boxTransport: true, cause: 'again' });
  });

  it('never shares a call with a body; form data reaches the relay with its files', async () => {
    const { invoke } = installShell(() => ({ status: 200, text: 'ok' }));
    const form = () => {
      const f = new FormData();
      f.append('file', new File([new Uint8Array([1])], 'a.bin'));
      return f;
    };
    const texts = await Promise.all([
      relayFetchText('http://h:1/up', { method: 'GET', body: form() }),
      relayFetchText('http://h:1/up', { method: 'GET', body: form() }),
      relayFetchText('http://h:1/p', { method: 'POST', body: '{}' }),
      relayFetchText('http://h:1/p', { method: 'POST', body: '{}' }),
    ]);
    expect(texts).toEqual(Array(4).fill({ status: 200, text: 'ok' }));
    expect(invoke).toHaveBeenCalledTimes(4);
    const sent = invoke.mock.calls.map(([, args]) => (args as { request: RelayRequest }).request);
    expect(sent.map((r) => r.path).sort()).toEqual(['/p', '/p', '/up', '/up']);
    expect(sent.find((r) => r.path === '/up')!.form).toEqual({
      fields: [],
      files: [{ fieldName: 'file', filename: 'a.bin', contentType: 'application/octet-stream', dataB64: 'AQ==' }],
    });
    await expect(relayFetchText('http://h:1/p', { method: 'POST', body: new ArrayBuffer(1) })).rejects.toThrow('proxy_http 不支持的请求体类型: ArrayBuffer');
    expect(invoke).toHaveBeenCalledTimes(4);
  });

  it('builds the response from text or bytes', async () => {
    installShell(() => ({ status: 404, bytesB64: 'AQID' }));
    const r = await proxyFetch('http://h:1/x', { method: 'POST', body: '{}' });
    expect(r.status).toBe(404);
    expect(r.headers.get('Content-Type')).toBe('application/octet-stream');
    expect([...new Uint8Array(await r.arrayBuffer())]).toEqual([1, 2, 3]);
  });

  it('turns a relay failure into a transport error', async () => {
    installShell(() => {
      throw 'error sending request for url';
    });
    const e = await proxyFetch('http://h:1/x').catch((x) => x);
    expect(e).toBeInstanceOf(BoxTransportError);
    expect(e.boxTransport).toBe(true);
    expect(e.message).toBe(BOX_UNREACHABLE_TEXT);
    expect(e.cause).toBe('error sending request for url');
  });

  it('hands a request to the console in the caller\'s turn, and a form only once its files are read', async () => {
    const { invoke } = installShell(() => ({ status: 200, text: '' }));
    const form = new FormData();
    form.append('file', new Blob([new Uint8Array([1, 2])]), 'a.bin');
    const cases: [string, RequestInit, number][] = [
      ['GET', {}, 1],
      ['text', { method: 'POST', body: 'x=1' }, 1],
      ['urlencoded', { method: 'POST', body: new URLSearchParams([['cmd', '15']]) }, 1],
      ['form', { method: 'POST', body: form }, 0],
    ];
    for (const [name, init, atOnce] of cases) {
      invoke.mockClear();
      const done = proxyFetch('http://127.0.0.9:8000/modifydev', init);
      expect([name, invoke.mock.calls.length]).toEqual([name, atOnce]);
      await done;
      expect([name, invoke.mock.calls.length]).toEqual([name, 1]);
    }
  });

  it('sends nothing for a URL without path', async () => {
    const { invoke } = installShell(() => ({ status: 200 }));
    await expect(proxyFetch('http://127.0.0.5:8000')).rejects.toThrow('proxy_http 无法解析 URL: http://127.0.0.5:8000');
    expect(invoke).not.toHaveBeenCalled();
  });
});
