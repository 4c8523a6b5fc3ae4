import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DECODER_WARM_DELAY_MS, decoderWarmUp } from '../wall/decoderWarmUp';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('decoder warm-up', () => {
  const cases: { name: string; steps: ('idle' | 'running' | 'stop' | 'wait')[]; canDecode?: boolean; probes: number }[] = [
    { name: 'running instances listed: one probe after the delay', steps: ['running', 'wait'], probes: 1 },
    { name: 'nothing running: no probe', steps: ['idle', 'wait'], probes: 0 },
    { name: 'running later: the probe follows that listing', steps: ['idle', 'wait', 'running', 'wait'], probes: 1 },
    { name: 'every listing with running ones: still one probe', steps: ['running', 'running', 'wait', 'running', 'wait'], probes: 1 },
    { name: 'the page gone before the delay: no probe', steps: ['running', 'stop', 'wait'], probes: 0 },
    { name: 'no decoders in this web view: no probe', steps: ['running', 'wait'], canDecode: false, probes: 0 },
  ];
  it.each(cases)('$name', ({ steps, canDecode = true, probes }) => {
    const probe = vi.fn();
    const warm = decoderWarmUp(probe, () => canDecode);
    for (const step of steps) {
      if (step === 'wait') vi.advanceTimersByTime(DECODER_WARM_DELAY_MS);
      else if (step === 'stop') warm.stop();
      else warm.note(step === 'running');
    }
    expect(probe).toHaveBeenCalledTimes(probes);
  });

  it('waits the whole delay before probing', () => {
    const probe = vi.fn();
    decoderWarmUp(probe, () => true).note(true);
    vi.advanceTimersByTime(DECODER_WARM_DELAY_MS - 1);
    expect(probe).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(probe).toHaveBeenCalledOnce();
  });
});
