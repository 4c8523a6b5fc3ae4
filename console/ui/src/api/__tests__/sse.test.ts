import { afterEach, describe, expect, it } from 'vitest';
import { BoxTransportError } from '../errors';
import { notAStreamText, parseSseBlock, setDefaultBox, sseCall } from '../sse';
import { installShell, removeShell } from '../../test/fakeShell';

afterEach(() => {
  removeShell();
  setDefaultBox(() => null);
});

describe('event-stream blocks', () => {
  it.each([
    ['event: progress\ndata: {"p":1}\n', { event: 'progress', data: '{"p":1}', isStream: true }],
    ['data: a\ndata:  b \nid: 3\nretry: 10', { event: 'message', data: 'a\nb', isStream: true }],
    [': keep-alive', { event: 'message', data: '', isStream: true }],
    ['{"message":"bad"}', { event: 'message', data: '', isStream: false }],
  ])('%j', (block, want) => {
    expect(parseSseBlock(block)).toEqual(want);
  });

  it.each([
    ['{"msg":" 没有空间 "}', '盒子没有返回进度流：没有空间'],
    ['<html>\n  <b>502</b>  </html>', '盒子没有返回进度流：<html> <b>502</b> </html>'],
  ])('explains %s', (block, text) => {
    expect(notAStreamText(block)).toBe(text);
  });
});

describe('event-stream calls', () => {
  it('needs a box', async () => {
    await expect(sseCall({ path: '/x', onFrame: () => {} })).rejects.toThrow('未配置宿主机');
  });

  it('stops handling at the first throwing frame and rethrows it after the call', async () => {
    const { invoke, channels } = installShell(async () => {
      for (const f of ['a', 'b', 'c']) channels[0].onmessage(f);
      return null;
    });
    setDefaultBox(() => ({ ip: '127.0.0.7', port: 8000 }));
    const handled: string[] = [];
    const run = sseCall({
      path: '/backup/restore',
      body: { n: 1 },
      onFrame: (f) => {
        handled.push(f);
        if (f === 'b') throw new Error('bad frame');
      },
    });
    await expect(run).rejects.toThrow('bad frame');
    expect(handled).toEqual(['a', 'b']);
    const args = invoke.mock.calls[0][1] as { request: Record<string, unknown> };
    expect(args.request).toEqual({ baseUrl: 'http://127.0.0.7:8000', path: '/backup/restore', method: 'POST', body: { n: 1 } });
  });

  it('a relay failure is a transport error; GET carries no body', async () => {
    const { invoke } = installShell(() => {
      throw 'sse request failed';
    });
    const e = await sseCall({ host: { ip: '127.0.0.8', port: 9 }, path: '/s', method: 'get', onFrame: () => {} }).catch((x) => x);
    expect(e).toBeInstanceOf(BoxTransportError);
    expect((invoke.mock.calls[0][1] as { request: object }).request).toEqual({ baseUrl: 'http://127.0.0.8:9', path: '/s', method: 'GET' });
  });
});
