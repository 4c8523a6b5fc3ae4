import { describe, expect, it } from 'vitest';
import { APP_NAME_TABLE, resolveAppPackage } from '../resolveAppPackage';

describe('app name resolution', () => {
  it.each([
    ['WeChat', 'com.tencent.mm'],
    ['  WECHAT ', 'com.tencent.mm'],
    ['微信', 'com.tencent.mm'],
    ['b站', 'tv.danmaku.bili'],
    ['B站', 'tv.danmaku.bili'],
    ['tiktok', 'com.ss.android.ugc.aweme'],
    ['qq', 'com.tencent.mobileqq'],
    // contained in a keyword, two characters or more
    ['bilibil', 'tv.danmaku.bili'],
    ['red', 'com.xingin.xhs'],
    ['浏览', 'com.android.chrome'],
    // "tencent" is QQ's exact keyword even though "com.tencent.mm" would contain it
    ['tencent', 'com.tencent.mobileqq'],
    // the first row with a containing keyword wins
    ['in', 'com.xingin.xhs'],
    ['x', null],
    ['', null],
    ['   ', null],
    ['no such app', null],
  ])('%j → %s', (typed, pkg) => {
    expect(resolveAppPackage(typed)).toBe(pkg);
  });

  it('has the fourteen rows', () => {
    expect(APP_NAME_TABLE).toHaveLength(14);
  });
});
