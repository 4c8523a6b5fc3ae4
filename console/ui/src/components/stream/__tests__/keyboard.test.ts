import { describe, expect, it, vi } from 'vitest';
import { KeyboardSession, phaseText, type KeyboardState } from '../KeyboardSession';

type Handler = (cmd: string, args: Record<string, unknown>) => unknown;

function session(handler: Handler) {
  const states: KeyboardState[] = [];
  const calls: [string, Record<string, unknown>][] = [];
  const call = vi.fn(async (cmd: string, args: Record<string, unknown>) => {
    calls.push([cmd, args]);
    const r = handler(cmd, args);
    if (r instanceof Error) throw r;
    return r;
  });
  const s = new KeyboardSession((st) => states.push(st), call as never);
  return { s, states, calls, phase: () => s.state.phase };
}

describe('keyboard session', () => {
  it('deploys on every target, sends text and keys, and restores on stop', async () => {
    const { s, calls, phase } = session(() => ({ ok: true, failed: [] }));
    expect(await s.updateTargets(['10.0.0.2:5555', '10.0.0.3:5555', '10.0.0.2:5555'])).toBe(true);
    expect(phase()).toBe('waiting');
    expect(calls.map(([c, a]) => [c, a.adbHost, a.adbPort])).toEqual([
      ['ime_deploy', '10.0.0.2', '5555'],
      ['ime_deploy', '10.0.0.3', '5555'],
    ]);
    expect(await s.text('你好, world', ['10.0.0.2:5555', '10.0.0.3:5555'])).toBe(true);
    expect(phase()).toBe('ready');
    expect(phaseText(s.state)).toBe('电脑键盘输入已开启 · 已就绪 2/2 台');
    expect(await s.key(66, 0, 0, ['10.0.0.2:5555'])).toBe(true);
    expect((await s.stop()).ok).toBe(true);
    expect(phase()).toBe('off');
    expect(calls.map(([c]) => c).slice(2)).toEqual(['ime_send_text_many', 'ime_send_key', 'ime_release_session']);
  });

  it.each([
    [['a:1'], 'waiting'],
    [['a:1', 'b:1'], 'interrupted'],
  ])('a "no-editor" answer on %j turns the session %s', async (devices, want) => {
    const { s, phase } = session((cmd) =>
      cmd === 'ime_send_text_many' ? { ok: false, failed: [{ device: 'a:1', error: 'no-editor：先点云机输入框' }] } : { ok: true },
    );
    await s.updateTargets(devices);
    expect(await s.text('x', devices)).toBe(false);
    expect(phase()).toBe(want);
    expect(s.unconfirmed).toEqual(['x']);
  });

  it('keeps a text of unknown outcome, never resends it and blocks until resumed', async () => {
    let fail = true;
    const { s, calls, phase } = session((cmd) => (cmd === 'ime_send_text_many' && fail ? new Error('gone') : { ok: true }));
    await s.updateTargets(['a:1']);
    expect(await s.text('abc', ['a:1'])).toBe(false);
    expect(phase()).toBe('interrupted');
    fail = false;
    expect(await s.text('def', ['a:1'])).toBe(false); // blocked: rejected as not ready
    expect(calls.filter(([c]) => c === 'ime_send_text_many')).toHaveLength(1);
    s.resume();
    expect(await s.text('ghi', ['a:1'])).toBe(true);
    expect(s.unconfirmed).toEqual(['abc', 'def']);
  });

  it('stays "restore-failed" after a failed release until the console reports every device recovered', async () => {
    const { s, phase } = session((cmd) => (cmd === 'ime_release_session' ? new Error('adb gone') : { ok: true }));
    await s.updateTargets(['a:1', 'b:1']);
    const r = await s.stop();
    expect(r.failed.map((f) => f.error)).toEqual(['恢复未确认，将自动重试', '恢复未确认，将自动重试']);
    expect(phase()).toBe('restore-failed');
    s.recovered('a:1');
    expect(phase()).toBe('restore-failed');
    s.recovered('b:1');
    expect(phase()).toBe('off');
  });

  it('moves the input method when the targets change', async () => {
    const { s, calls } = session(() => ({ ok: true }));
    await s.updateTargets(['a:1', 'b:1']);
    await s.updateTargets(['b:1', 'c:1']);
    expect(calls.slice(2).map(([c, a]) => [c, a.adbHost])).toEqual([
      ['ime_restore', 'a'],
      ['ime_deploy', 'c'],
    ]);
  });

  it('joins the texts that wait behind a send for the same devices, in order, split by a key or other devices', async () => {
    const answers: (() => void)[] = [];
    const { s, calls } = session((cmd) => (cmd === 'ime_send_text_many' || cmd === 'ime_send_key' ? new Promise((r) => answers.push(() => r({ ok: true }))) : { ok: true }));
    await s.updateTargets(['a:1', 'b:1']);
    const one = ['a:1'];
    const both = ['a:1', 'b:1'];
    const results = [s.text('a', one)];
    await Promise.resolve(); // "a" is on its way
    results.push(s.text('b', one), s.text('c', one), s.text('d', one));
    const key = s.key(66, 0, 0, one);
    results.push(s.text('e', one), s.text('f', both), s.text('g', both));
    // Each send is answered once it has been made.
    let settled = false;
    const all = Promise.all([...results, key]).finally(() => (settled = true));
    while (!settled) {
      answers.shift()?.();
      await new Promise((r) => setTimeout(r, 0));
    }
    expect(await all).toEqual([true, true, true, true, true, true, true, true]);
    expect(calls.slice(2).map(([c, a]) => (c === 'ime_send_key' ? `key ${a.keycode}` : `${a.text} → ${(a.devices as string[]).join('+')}`))).toEqual([
      'a → a:1',
      'bcd → a:1',
      'key 66',
      'e → a:1',
      'fg → a:1+b:1',
    ]);
  });
});
