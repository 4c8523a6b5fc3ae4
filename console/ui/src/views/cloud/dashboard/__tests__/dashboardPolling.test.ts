import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDashboardPolling } from '../dashboardPolling';

describe('dashboard polling', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ['shown: every 10 s', false, 30000, 3],
    ['hidden: every 30 s', true, 60000, 2],
  ])('%s', (_, hidden, span, polls) => {
    const poll = vi.fn();
    const p = createDashboardPolling(poll, () => hidden);
    p.arm();
    p.arm(); // re-arming replaces the timer, never adds one
    vi.advanceTimersByTime(span);
    expect(poll).toHaveBeenCalledTimes(polls);
    p.stop();
    vi.advanceTimersByTime(span);
    expect(poll).toHaveBeenCalledTimes(polls);
  });

  it('a page gone before its first refresh came back arms nothing', () => {
    const poll = vi.fn();
    const p = createDashboardPolling(poll, () => false);
    p.stop();
    p.arm();
    expect(p.armed()).toBe(false);
    vi.advanceTimersByTime(60000);
    expect(poll).not.toHaveBeenCalled();
  });
});
