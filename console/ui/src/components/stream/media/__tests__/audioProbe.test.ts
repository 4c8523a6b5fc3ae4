import { afterEach, describe, expect, it, vi } from 'vitest';

// The probe is module state: each case loads a fresh copy of the player module.
async function freshProbe() {
  vi.resetModules();
  return (await import('../StreamAudioPlayer')).probeAudioSupport;
}

describe('audio support probe', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['supported', async () => ({ supported: true }), true],
    ['refused', async () => ({ supported: false }), false],
    ['throws', async () => Promise.reject(new Error('no decoder')), false],
  ])('asks the decoder once for every viewer of the page (%s)', async (_name, answer, expected) => {
    const isConfigSupported = vi.fn(answer);
    vi.stubGlobal('AudioDecoder', { isConfigSupported });
    vi.stubGlobal('AudioContext', function AudioContext() {});
    const probe = await freshProbe();
    const answers = await Promise.all(Array.from({ length: 16 }, () => probe()));
    expect(answers).toEqual(Array(16).fill(expected));
    expect(await probe()).toBe(expected);
    expect(isConfigSupported).toHaveBeenCalledTimes(1);
    expect(isConfigSupported).toHaveBeenCalledWith({ codec: 'opus', sampleRate: 48000, numberOfChannels: 2 });
  });

  it('answers no without asking where the page has no audio decoder', async () => {
    vi.stubGlobal('AudioDecoder', undefined);
    const probe = await freshProbe();
    expect(await probe()).toBe(false);
  });
});
