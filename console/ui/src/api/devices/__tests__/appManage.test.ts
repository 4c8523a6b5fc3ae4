import { describe, expect, it } from 'vitest';
import {
  aliasNames,
  appCommand,
  buildRows,
  filterRows,
  formatKb,
  friendlyAppError,
  hasPackage,
  judgeAppResult,
  parseApkSizes,
  parseDataSizes,
  parseDirList,
  parseDisabled,
  parsePackageList,
  sortRows,
  type ManagedApp,
} from '../appManage';

describe('reading the device', () => {
  it('package list lines give package, version code and path (a path only with "/")', () => {
    const out = [
      'package:/data/app/~~ab==/com.tencent.mm-x1==/base.apk=com.tencent.mm versionCode:2680',
      'package:com.bare.app versionCode:7\r',
      'garbage line',
      'package:/data/app/~~c/com.a.b-1/base.apk=com.a.b',
    ].join('\n');
    expect(parsePackageList(out)).toEqual([
      { pkg: 'com.tencent.mm', versionCode: '2680', apkPath: '/data/app/~~ab==/com.tencent.mm-x1==/base.apk' },
      { pkg: 'com.bare.app', versionCode: '7' },
      { pkg: 'com.a.b', versionCode: '', apkPath: '/data/app/~~c/com.a.b-1/base.apk' },
    ]);
    expect(parsePackageList('')).toEqual([]);
  });

  it('the /data/app fallback takes the part before the first "-"', () => {
    expect(parseDirList('/data/app/~~abc/com.example.app-xyz/base.apk\n/data/app/x/y/z/base.apk\n/data/app/~~q/org.b-1-2/base.apk\n')).toEqual([
      { pkg: 'com.example.app', versionCode: '' },
      { pkg: 'org.b', versionCode: '' },
    ]);
  });

  it('du sizes: data summed over the three folders, apk by path, control characters as blanks', () => {
    const data = ['12\t/data/data/com.a', '3\t/sdcard/Android/data/com.a', '5 /sdcard/Android/media/com.a', '8\t/data/data/com.b', '9\t/data/local/tmp', '1\t/data/data/com.a/cache', 'x\t/data/data/com.c'].join('\n');
    expect(Object.fromEntries(parseDataSizes(data))).toEqual({ 'com.a': 20, 'com.b': 8 });
    expect(Object.fromEntries(parseApkSizes('2048\x01/data/app/~~k/com.a-1/base.apk\n4\t/data/app/~~k/com.b-9/base.apk\n'))).toEqual({ 'com.a': 2048, 'com.b': 4 });
    expect([...parseDisabled('package:com.a\npackage:com.b\n\n')]).toEqual(['com.a', 'com.b']);
  });

  it('rows keep valid distinct packages, named by alias, catalogue or package', () => {
    const names: Record<string, string> = { 'com.a': '别名A' };
    const rows = buildRows(
      [{ pkg: 'com.a', versionCode: '1' }, { pkg: 'com.a', versionCode: '2' }, { pkg: 'bad pkg;rm', versionCode: '' }, { pkg: 'com.z', versionCode: '' }],
      'pm',
      (p) => names[p],
    );
    expect(rows.map((r) => [r.pkg, r.name, r.versionCode])).toEqual([['com.a', '别名A', '1'], ['com.z', 'com.z', '']]);
  });

  it('aliases come as [alias, pkg] pairs or records; the first alias of a package names it', () => {
    const names = aliasNames([['微信号', 'com.tencent.mm'], { alias: '抖', pkg: 'com.ss.android.ugc.aweme' }, ['别的', 'com.tencent.mm'], [1, 'x'], null]);
    expect(Object.fromEntries(names)).toEqual({ 'com.tencent.mm': '微信号', 'com.ss.android.ugc.aweme': '抖' });
    expect(aliasNames('nope').size).toBe(0);
  });

  it('"package:<pkg>" on its own line means present', () => {
    expect(hasPackage('package:com.a.b\n', 'com.a.b')).toBe(true);
    expect(hasPackage('package:com.a.bc\n', 'com.a.b')).toBe(false);
  });
});

describe('showing rows', () => {
  it.each([
    [null, '—'],
    [0, '0 KB'],
    [1023, '1023 KB'],
    [1024, '1.0 MB'],
    [1536, '1.5 MB'],
    [1048576, '1.0 GB'],
    [3 * 1048576 + 524288, '3.5 GB'],
  ])('%s KB → %s', (kb, text) => expect(formatKb(kb)).toBe(text));

  const row = (pkg: string, name: string, apkKb: number | null, dataKb: number | null): ManagedApp => ({ pkg, name, versionCode: '', apkKb, dataKb, disabled: false, source: 'pm' });
  const rows = [row('com.c', '微信', 10, 5), row('com.a', 'Alpha', null, null), row('com.b', '抖音', 15, 0), row('com.d', '阿里', 1, 1)];

  it('orders by total (unsized last, ties by package) or by name, and filters by name or package', () => {
    expect(sortRows(rows, 'size').map((r) => r.pkg)).toEqual(['com.b', 'com.c', 'com.d', 'com.a']);
    expect(sortRows(rows, 'name').map((r) => r.name).filter((n) => n !== 'Alpha')).toEqual(['阿里', '抖音', '微信']);
    expect(filterRows(rows, ' COM.B ').map((r) => r.pkg)).toEqual(['com.b']);
    expect(filterRows(rows, '微').map((r) => r.pkg)).toEqual(['com.c']);
    expect(filterRows(rows, '')).toHaveLength(4);
  });
});

describe('app commands', () => {
  it('builds the four commands and refuses a package that could change the shell line', () => {
    expect(appCommand('clear', 'com.a_b.c')).toBe('pm clear --user 0 com.a_b.c');
    expect(appCommand('uninstall', 'com.a')).toBe('pm uninstall --user 0 com.a');
    expect(appCommand('enable', 'com.a')).toBe('pm enable com.a');
    expect(appCommand('disable', 'com.a')).toBe('pm disable-user --user 0 com.a');
    expect(() => appCommand('clear', 'com.a; reboot')).toThrow('非法包名：com.a; reboot');
    expect(() => appCommand('clear', '.hidden')).toThrow('非法包名');
  });

  it.each([
    [{ output: 'Success', exitCode: 0 }, { ok: true }],
    [{ output: 'Package com.a new state: disabled-user' }, { ok: true }],
    [{ output: 'Package com.a new state: enabled', exitCode: 0 }, { ok: true }],
    [{ output: 'Failure [DELETE_FAILED_INTERNAL_ERROR]', exitCode: 1 }, { ok: false, message: 'Failure [DELETE_FAILED_INTERNAL_ERROR]' }],
    [{ output: 'Error: java.lang.SecurityException', exitCode: 0 }, { ok: false, message: 'Error: java.lang.SecurityException' }],
    [{ output: '', exitCode: 255 }, { ok: false, message: '命令退出码 255' }],
    [{ output: 'odd', exitCode: 3 }, { ok: false, message: 'odd' }],
    [{ output: '' }, { ok: false, message: '设备未返回可识别的结果' }],
    [{ output: 'whatever', exitCode: 0 }, { ok: false, message: 'whatever' }],
  ])('%j → %j', (r, want) => expect(judgeAppResult(r)).toEqual(want));

  it.each([
    [new Error('Failed to fetch'), '请求发不出去（确认云机在线、盒子可达）：Failed to fetch'],
    [new Error('request timed out'), '命令超时（设备可能正忙，可稍后重试）：request timed out'],
    [new Error('Timeout after 30s'), '命令超时（设备可能正忙，可稍后重试）：Timeout after 30s'],
    [new Error('boom'), 'boom'],
    [null, '操作失败'],
  ])('friendly %s', (e, text) => expect(friendlyAppError(e)).toBe(text));
});
