import { describe, expect, it } from 'vitest';
import { appPackageOf, clampConcurrency, defaultSettings, dialogOptions, phaseTag, trialText } from '../loopDialogModel';

describe('loop dialog fields', () => {
  it.each([
    ['抖音', 'com.ss.android.ugc.aweme'],
    [' com.demo.app_2 ', 'com.demo.app_2'],
    ['不认识的应用', ''],
    ['', ''],
    ['1com.x', ''],
  ])('app text %s opens %s', (text, pkg) => expect(appPackageOf(text)).toBe(pkg));

  it('turns the fields into loop options; concurrency follows the selection', () => {
    expect(dialogOptions({ ...defaultSettings(), intervalMin: 2, intervalMax: 2, human: false, rounds: 2, longPause: false })).toEqual({
      intervalMs: [3000, 3000],
      strength: 'std',
      human: false,
      maxRounds: 2,
      longPause: false,
      wakeScreen: true,
      openApp: 'com.ss.android.ugc.aweme',
    });
    expect(dialogOptions({ ...defaultSettings(), openApp: false }).openApp).toBe('');
    expect([clampConcurrency(4, 3), clampConcurrency(10, 10), clampConcurrency(0, 5)]).toEqual([3, 10, 1]);
    expect([phaseTag('failed'), phaseTag('idle')]).toEqual(['已熔断', '待机']);
    expect(trialText('T1', 431.6, 360, 1024)).toBe('试放完成（T1）：实际 432ms · 落点 (360,1024) —— 看一眼设备画面是否如期');
  });
});
