import { describe, expect, it } from 'vitest';
import { controlWindowLabel, errorText, invoke, isDesktop } from '../desktop';

describe('controlWindowLabel', () => {
  it.each([
    ['192.168.1.20', 30000, 'cloud-control-192-168-1-20-30000'],
    ['127.0.0.2', 30000, 'cloud-control-127-0-0-2-30000'],
    ['box_a.local', 5555, 'cloud-control-box-a-local-5555'],
  ])('%s:%d -> %s', (host, port, label) => {
    expect(controlWindowLabel(host, port)).toBe(label);
  });
});

describe('outside the console', () => {
  it('is not the desktop and refuses commands', async () => {
    expect(isDesktop()).toBe(false);
    await expect(invoke('stream_relay_start')).rejects.toBe('仅桌面端可用');
  });
  it('turns anything thrown into text', () => {
    expect(errorText('x|y')).toBe('x|y');
    expect(errorText(new Error('boom'))).toBe('boom');
  });
});
