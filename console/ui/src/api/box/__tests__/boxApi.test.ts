import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { boxApi } from '../boxApi';
import { modelFamily, slotCountOf } from '../family';
import { computed } from 'vue';
import { backoffEntries, guardedBoxCall, healthRecords, markBoxFailure, resetBoxHealth, stepBackoff } from '../health';
import { isInfoChangeType, localBackupDownloadUrl, newTransferId, probeBoxPort, registerActiveBox } from '../request';
import type { HostConfig } from '../types';
import { BoxTransportError } from '../../errors';
import { installShell, removeShell } from '../../../test/fakeShell';

const HOST: HostConfig = { id: 'hw1', name: 'b', ip: '127.0.0.9', port: 8000 };
const OK = { status: 200, contentType: 'application/json', text: '{"code":200,"data":{"ok":1}}' };

interface Sent {
  cmd: string;
  request: Record<string, unknown>;
}

// A console whose relay answers every request with `reply` (or fails with it when it is a string).
function relay(reply: (r: Record<string, unknown>) => unknown = () => OK) {
  const sent: Sent[] = [];
  const shell = installShell(async (cmd, args) => {
    const request = args.request as Record<string, unknown>;
    sent.push({ cmd, request });
    if (cmd === 'proxy_sse') return null;
    const r = reply(request);
    if (typeof r === 'string') throw r;
    return r;
  });
  return { sent, shell };
}

beforeEach(() => {
  resetBoxHealth();
  registerActiveBox(() => HOST);
});
afterEach(() => {
  removeShell();
  registerActiveBox(() => null);
  vi.useRealTimers();
});

const blob = (text: string, type = '') => new File([text], 'a.bin', { type });

describe('operations', () => {
  it.each<[string, () => Promise<unknown>, Partial<Record<string, unknown>>]>([
    ['list', () => boxApi.list(undefined, { timeoutMs: 3000 }), { method: 'GET', path: '/android', timeoutMs: 3000 }],
    ['listIncludingStopped', () => boxApi.listIncludingStopped(), { method: 'GET', path: '/android?running=false' }],
    ['getByName', () => boxApi.getByName('a b&c'), { path: '/android?name=a%20b%26c' }],
    ['deviceInfo', () => boxApi.deviceInfo(), { path: '/info/device' }],
    ['getVersionInfo', () => boxApi.getVersionInfo(), { path: '/info' }],
    ['start', () => boxApi.start('c1'), { method: 'POST', path: '/android/start', json: { name: 'c1' }, timeoutMs: 60000 }],
    ['stop', () => boxApi.stop('c1'), { method: 'POST', path: '/android/stop', json: { name: 'c1' }, timeoutMs: 60000 }],
    ['restart', () => boxApi.restart('c1'), { method: 'POST', path: '/android/restart', timeoutMs: 90000 }],
    ['remove', () => boxApi.remove('x/y'), { method: 'DELETE', path: '/android?name=x%2Fy', timeoutMs: 60000 }],
    ['rename', () => boxApi.rename('a', 'b'), { method: 'POST', path: '/android/rename', json: { name: 'a', newName: 'b' }, timeoutMs: null }],
    ['reset', () => boxApi.reset({ name: 'a', start: true }), { method: 'PUT', path: '/android', timeoutMs: 120000 }],
    ['resetV2', () => boxApi.resetV2({ name: 'a' }), { method: 'PUT', path: '/androidV2', timeoutMs: 120000 }],
    ['switchModel', () => boxApi.switchModel({}), { method: 'POST', path: '/android/switchModel', timeoutMs: 120000 }],
    ['switchImage', () => boxApi.switchImage({}), { path: '/android/switchImage', timeoutMs: 120000 }],
    ['changeImage', () => boxApi.changeImage({}), { path: '/android/change-image', timeoutMs: 60000 }],
    [
      'batchInstallApk v3',
      () => boxApi.batchInstallApk({ v3: true, apkUrls: ['u'], containerNames: ['c'] }),
      { path: '/android/batchInstallApk', json: { apkUrls: ['u'], containerNames: ['c'], grantPermissions: true }, timeoutMs: 120000 },
    ],
    ['batchInstallApk v2', () => boxApi.batchInstallApk({ v3: false, apkUrls: [], containerNames: [] }), { path: '/androidV2/batchInstallApk' }],
    ['modifyInfo', () => boxApi.modifyInfo({ name: 'a' }), { path: '/android/modifyInfo', timeoutMs: 60000 }],
    ['create', () => boxApi.create({ a: 1 }), { method: 'POST', path: '/android', json: { a: 1 }, timeoutMs: 120000 }],
    ['createV2', () => boxApi.createV2({}), { path: '/androidV2', timeoutMs: 120000 }],
    ['bootStatus', () => boxApi.bootStatus('a/b?c#d'), { path: '/android/bootStatus/a%2Fb%3Fc%23d?isblock=0&timeout=120' }],
    [
      'bootStatus blocking',
      () => boxApi.bootStatus('a', { isBlock: true, timeoutSec: 30, initDevinfo: true }),
      { path: '/android/bootStatus/a?isblock=1&timeout=30&init_devinfo=1' },
    ],
    ['taskStatus', () => boxApi.taskStatus('t 1'), { path: '/android/task-status?taskId=t%201' }],
    ['onlinePhoneModels', () => boxApi.onlinePhoneModels(undefined, 5000), { path: '/android/phoneModel', timeoutMs: 5000 }],
    ['localPhoneModels', () => boxApi.localPhoneModels(), { path: '/phoneModel' }],
    ['images', () => boxApi.images(), { path: '/android/image' }],
    ['countryCode', () => boxApi.countryCode(), { path: '/android/countryCode' }],
    ['exec', () => boxApi.exec('a', 'ls'), { path: '/android/exec', json: { name: 'a', command: 'ls' } }],
    ['listBackups', () => boxApi.listBackups('n'), { path: '/backup?name=n' }],
    ['listBackups all', () => boxApi.listBackups(), { path: '/backup' }],
    ['deleteBackup', () => boxApi.deleteBackup('n'), { method: 'DELETE', path: '/backup?name=n' }],
    ['exportContainerToOss v2', () => boxApi.exportContainerToOss({}, true), { path: '/androidV2/exportToOss', timeoutMs: 120000 }],
    ['rpaSwipe', () => boxApi.rpaSwipe('a', 1, 2, 3, 4), { path: '/rpa/swipe', json: { name: 'a', x1: 1, y1: 2, x2: 3, y2: 4, duration: 300 } }],
    ['rpaInput', () => boxApi.rpaInput('a', 't'), { path: '/rpa/input_text', json: { name: 'a', text: 't' } }],
    ['put', () => boxApi.put('/x', { a: 1 }), { method: 'PUT', path: '/x', json: { a: 1 } }],
  ])('%s', async (_name, run, want) => {
    const { sent } = relay();
    await run();
    expect(sent).toHaveLength(1);
    expect(sent[0].cmd).toBe('proxy_http');
    expect(sent[0].request).toMatchObject({ baseUrl: 'http://127.0.0.9:8000', ...want });
  });

  it('sends multipart parts in order', async () => {
    const { sent } = relay();
    await boxApi.batchUploadFile(['a', 'b'], [blob('x'), blob('yy', 'text/plain')], undefined, HOST);
    await boxApi.importContainerFromFile(blob('z'), { name: 'n', keep: null, opts: { a: 1 }, n: 2 });
    await boxApi.uploadUpgradePackage(HOST, blob('pkg'));
    const forms = sent.map((s) => s.request.form as { fields: unknown[]; files: { fieldName: string; contentType: string }[] });
    expect(forms[0].files.map((f) => [f.fieldName, f.contentType])).toEqual([
      ['files', 'application/octet-stream'],
      ['files', 'text/plain'],
    ]);
    expect(forms[0].fields).toEqual([
      { name: 'containerNames', value: 'a,b' },
      { name: 'targetDir', value: '/sdcard/upload' },
    ]);
    expect(forms[1].fields).toEqual([
      { name: 'name', value: 'n' },
      { name: 'opts', value: '{"a":1}' },
      { name: 'n', value: '2' },
    ]);
    expect(sent[2].request).toMatchObject({ path: '/server/upgrade/upload', timeoutMs: 120000 });
  });

  it('refuses without a box and sends nothing', async () => {
    registerActiveBox(() => null);
    const { sent } = relay();
    await expect(boxApi.list()).rejects.toThrow('未配置宿主机');
    await expect(boxApi.upgradeServer(null)).rejects.toThrow('未配置宿主机');
    expect(sent).toHaveLength(0);
  });
});

describe('replies', () => {
  const html = '<html>' + 'x'.repeat(200) + '</html>';
  it.each<[string, unknown, unknown]>([
    ['html 502', { status: 502, contentType: 'text/html', text: `  ${html}  ` }, `盒子接口 /android 返回 HTTP 502：${html.slice(0, 120)}`],
    ['empty 500', { status: 500, text: '  ' }, '盒子接口 /android 返回 HTTP 500'],
    ['code 1 msg', { status: 200, text: '{"code":1,"msg":"x"}' }, 'Unknown error'],
    ['code 1 reason', { status: 200, text: '{"code":1,"reason":"r"}' }, 'r'],
    ['4xx envelope ok', { status: 404, text: '{"code":0,"data":5}' }, 5],
    ['code 200 null', { status: 200, text: '{"code":200,"data":null}' }, null],
    ['body as bytes', { status: 200, bytesB64: btoa('{"code":0,"data":3}') }, 3],
    ['no body status', { status: 204, text: '{"code":0}' }, '盒子接口 /android 返回 HTTP 204'],
  ])('%s', async (_n, reply, want) => {
    relay(() => reply);
    const got = await boxApi.list().then(
      (v) => v,
      (e: Error) => e.message,
    );
    expect(got).toEqual(want);
  });

  it('a dead box is a transport error with the friendly text; an answer marks it online', async () => {
    relay(() => 'error sending request: connection refused');
    const e = await boxApi.list().catch((x) => x);
    expect(e).toBeInstanceOf(BoxTransportError);
    expect(e.boxTransport).toBe(true);
    expect(e.message).toBe('盒子连接失败，请检查电源与网络后重试');
    expect(healthRecords.get('hw1')).toMatchObject({ status: 'unknown', consecutiveFails: 1 });
    relay(() => ({ status: 200, text: '{"code":7,"message":"busy"}' }));
    await expect(boxApi.list()).rejects.toThrow('busy');
    expect(healthRecords.get('hw1')).toMatchObject({ status: 'online', error: '', consecutiveFails: 0 });
  });

  it.each<[string, unknown, string[]]>([
    ['405 with text', { status: 405, text: 'Method Not Allowed' }, ['POST', 'GET']],
    ['failed envelope', { status: 200, text: '{"code":1,"msg":"no"}' }, ['POST']],
  ])('reboot answered %s', async (_n, first, methods) => {
    const { sent } = relay((r) => (r.method === 'POST' ? first : OK));
    await boxApi.rebootServer().catch(() => undefined);
    expect(sent.map((s) => [s.request.method, s.request.timeoutMs])).toEqual(methods.map((m) => [m, 30000]));
  });

  it('probeHost answers without the envelope', async () => {
    relay(() => ({ status: 500, text: 'oops' }));
    expect(await boxApi.probeHost(HOST)).toMatchObject({ reachable: true, status: 500 });
    relay(() => 'connect timed out');
    expect(await boxApi.probeHost(HOST)).toMatchObject({ reachable: false, error: '盒子连接失败，请检查电源与网络后重试' });
  });
});

describe('event streams', () => {
  function streaming(blocks: string[]) {
    const calls: Record<string, unknown>[] = [];
    const { channels } = installShell(async (cmd, args) => {
      calls.push(args.request as Record<string, unknown>);
      for (const b of blocks) channels[channels.length - 1].onmessage(b);
      return null;
    });
    return calls;
  }

  it('upgrade frames', async () => {
    const calls = streaming(['data: {"progress":10}', 'event: progress\ndata: 50', 'data: text here', 'data: [DONE] ', ': ping']);
    const frames: unknown[] = [];
    await boxApi.upgradeServer(HOST, (f) => frames.push(f));
    expect(calls[0]).toEqual({ baseUrl: 'http://127.0.0.9:8000', path: '/server/upgrade', method: 'GET' });
    expect(frames).toEqual([
      { progress: 10, event: 'message' },
      { message: '50', event: 'progress' },
      { message: 'text here', event: 'message' },
      { message: '升级完成', event: 'message' },
    ]);
  });

  it.each<[string, () => Promise<unknown>, string[], string]>([
    ['upgrade error without data', () => boxApi.upgradeServer(HOST), ['event: error'], '在线更新失败'],
    ['upgrade error with msg', () => boxApi.upgradeServer(HOST), ['event: error\ndata: {"msg":"m"}'], 'm'],
    ['pull error', () => boxApi.pullImage('u'), ['event: error\ndata: {}'], '镜像拉取失败'],
    ['copy error', () => boxApi.copyContainer({ sourceName: 's', indexNum: 2, count: 1 }), ['event: error\ndata: {"message":"c"}'], 'c'],
    ['export stage error', () => boxApi.exportContainer({ name: 'a' }), ['data: {"stage":"error"}'], '导出失败'],
    ['restore plain json', () => boxApi.importLocal({}), ['{"msg":"磁盘满"}'], '盒子没有返回进度流：磁盘满'],
    ['restore stage error', () => boxApi.importContainerByUrl({}, true), ['data: {"stage":"error","msg":"坏包"}'], '坏包'],
  ])('%s', async (_n, run, blocks, text) => {
    streaming(blocks);
    await expect(run()).rejects.toThrow(text);
  });

  it('a throwing handler ends the operation after the stream; later frames never reach it', async () => {
    streaming(['data: {"n":1}', 'data: {"n":2}', 'data: {"n":3}']);
    const seen: unknown[] = [];
    const run = boxApi.pullImage('u', (f) => {
      seen.push(f.n);
      if (f.n === 2) throw new Error('stop');
    });
    await expect(run).rejects.toThrow('stop');
    expect(seen).toEqual([1, 2]);
  });

  it('copy uses GET with its query, on the v2 path when asked', async () => {
    const calls = streaming([]);
    await boxApi.copyContainer({ sourceName: 'a b', indexNum: 3, count: 2 }, undefined, true, HOST);
    expect(calls[0]).toEqual({ baseUrl: 'http://127.0.0.9:8000', path: '/androidV2/copy?name=a%20b&indexNum=3&count=2', method: 'GET' });
  });
});

describe('health and back-off', () => {
  beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));

  it.each([
    [30000, 2, 'offline'],
    [90000, 1, 'unknown'],
  ])('two failures %i ms apart', (gap, fails, status) => {
    markBoxFailure('b', 'x');
    vi.advanceTimersByTime(gap);
    markBoxFailure('b', 'x');
    expect(healthRecords.get('b')).toMatchObject({ consecutiveFails: fails, status });
  });

  it('steps 20, 40, 80, 120 s; a forced call still goes out and clears it', async () => {
    const failing = () => Promise.reject(new BoxTransportError('down', null));
    const untils: number[] = [];
    for (let i = 0; i < 5; i += 1) {
      await expect(guardedBoxCall('b', failing, true)).rejects.toThrow('down');
      untils.push(backoffEntries.get('b')!.until - Date.now());
    }
    expect(untils).toEqual([20000, 40000, 80000, 120000, 120000]);
    expect(healthRecords.get('b')!.status).toBe('offline');
    const call = vi.fn(async () => 1);
    await expect(guardedBoxCall('b', call)).rejects.toThrow('down');
    expect(call).not.toHaveBeenCalled();
    vi.advanceTimersByTime(119000);
    await expect(guardedBoxCall('b', call)).rejects.toThrow('down');
    await expect(guardedBoxCall('b', call, true)).resolves.toBe(1);
    expect(backoffEntries.has('b')).toBe(false);
    expect(healthRecords.get('b')!.status).toBe('online');
  });

  it('once a back-off runs out only one caller retries; the others wait for its outcome', async () => {
    await expect(guardedBoxCall('c', () => Promise.reject(new BoxTransportError('down', null)), true)).rejects.toThrow('down');
    vi.advanceTimersByTime(20000);
    let fail!: (e: unknown) => void;
    const first = vi.fn(() => new Promise<number>((_, reject) => (fail = reject)));
    const other = vi.fn(async () => 2);
    const retry = guardedBoxCall('c', first);
    await expect(guardedBoxCall('c', other)).rejects.toThrow('down');
    expect(other).not.toHaveBeenCalled();
    fail(new BoxTransportError('still down', null));
    await expect(retry).rejects.toThrow('still down');
    expect(backoffEntries.get('c')!.count).toBe(2);
    vi.advanceTimersByTime(40000);
    await expect(guardedBoxCall('c', other)).resolves.toBe(2);
    expect(backoffEntries.has('c')).toBe(false);
  });

  it('one failed guarded request counts once and takes the box offline', async () => {
    relay(() => 'connection reset by peer');
    await expect(guardedBoxCall(HOST.id, () => boxApi.list(HOST))).rejects.toThrow('盒子连接失败，请检查电源与网络后重试');
    expect(healthRecords.get(HOST.id)).toMatchObject({ status: 'offline', consecutiveFails: 1 });
  });

  it('an answer after failures resets every field the pages read and clears the back-off', async () => {
    const watched = computed(() => {
      const rec = healthRecords.get(HOST.id);
      return rec ? [rec.status, rec.error, rec.consecutiveFails, rec.lastFailureAt, rec.checkedAt, rec.successAt, rec.latencyMs] : null;
    });
    markBoxFailure(HOST.id, 'down');
    vi.advanceTimersByTime(1000);
    markBoxFailure(HOST.id, 'down');
    stepBackoff(HOST.id, 'down');
    expect(watched.value).toEqual(['offline', 'down', 2, 1_001_000, 1_001_000, 0, null]);
    vi.advanceTimersByTime(25000);
    relay();
    await expect(boxApi.list(HOST)).resolves.toEqual({ ok: 1 });
    const latency = watched.value![6];
    expect(watched.value).toEqual(['online', '', 0, 0, 1_026_000, 1_026_000, latency]);
    expect(latency).toBeGreaterThanOrEqual(0);
    expect(backoffEntries.has(HOST.id)).toBe(false);
    vi.advanceTimersByTime(500);
    await boxApi.list(HOST);
    expect(watched.value!.slice(0, 6)).toEqual(['online', '', 0, 0, 1_026_500, 1_026_500]);
  });

  it('an answered failure steps the back-off but keeps the box online', async () => {
    relay(() => ({ status: 200, text: '{"code":3,"message":"busy"}' }));
    await expect(guardedBoxCall(HOST.id, () => boxApi.list(HOST))).rejects.toThrow('busy');
    expect(backoffEntries.get(HOST.id)).toMatchObject({ count: 1, error: 'busy' });
    expect(healthRecords.get(HOST.id)!.status).toBe('online');
  });
});

describe('model family', () => {
  it.each<[Record<string, string>, string | null, number]>([
    [{ model: 'P1Pro-x' }, 'P1PRO', 24],
    [{ model: 'c2' }, 'C2', 12],
    [{ model: '', version: 'fw-p1s-2.0' }, 'P1S', 24],
    [{ model: '-', rk182x: 'y' }, 'RK182X', 12],
    [{ houmoM50: 'y' }, 'HoumoM50', 12],
    [{}, null, 12],
  ])('%j', (info, family, slots) => {
    expect(modelFamily(info)).toBe(family);
    expect(slotCountOf(info)).toBe(slots);
  });
});

describe('helpers and desktop-only operations', () => {
  it('small helpers', async () => {
    expect(localBackupDownloadUrl({ port: 8000 }, 'a b.tar.gz')).toBe('http://127.0.0.1:8000/backup/download?name=a%20b.tar.gz&delete=false');
    expect(['V3', 'V1', 'V2', undefined].map(isInfoChangeType)).toEqual([true, true, false, false]);
    expect(newTransferId()).toMatch(/^[0-9a-f-]{36}$|^backup-\d+-[0-9a-z]{8}$/);
    const { sent } = relay(() => 'connection refused');
    expect(await probeBoxPort(HOST, 0)).toBe(false);
    expect(await probeBoxPort(HOST, 30001)).toBe(false);
    expect(sent.map((s) => [s.request.baseUrl, s.request.path, s.request.timeoutMs])).toEqual([['http://127.0.0.9:30001', '/', 900]]);
  });

  it.each<[string, () => Promise<unknown>, string | null]>([
    ['downloadBackupToDir', () => boxApi.downloadBackupToDir({ host: HOST, name: 'n', destDir: '/d', transferId: 't' }), '下载备份包到本机仅支持桌面端'],
    ['importBackupStream', () => boxApi.importBackupStream({ host: HOST, v2: false, filePath: '/f', filename: 'f', transferId: 't' }), '上传备份包恢复仅支持桌面端'],
    ['removeBackupPartial', () => boxApi.removeBackupPartial('/d', 'x.part'), '仅桌面端可用'],
    ['revealBackupFile', () => boxApi.revealBackupFile('/f'), '仅桌面端可用'],
    ['cancelBackupTransfer', () => boxApi.cancelBackupTransfer('t'), null],
  ])('outside the console: %s', async (_n, run, text) => {
    removeShell();
    const got = await run().then(
      () => null,
      (e: Error) => e.message,
    );
    expect(got).toBe(text);
  });

  it('inside the console they call their commands; a download failure is a transport error', async () => {
    const { shell } = relay();
    shell.invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'backup_download') throw 'error sending request';
      return { freeBytes: 5, partials: [] };
    });
    expect(await boxApi.inspectBackupDir('/d')).toEqual({ freeBytes: 5, partials: [] });
    expect(shell.invoke).toHaveBeenLastCalledWith('backup_inspect_dir', { dir: '/d' });
    const e = await boxApi.downloadBackupToDir({ host: HOST, name: 'n', destDir: '/d', transferId: 't' }).catch((x) => x);
    expect([e.boxTransport, e.message]).toEqual([true, '盒子连接失败，请检查电源与网络后重试']);
    expect(shell.invoke.mock.calls.at(-1)![1]).toMatchObject({ host: 'http://127.0.0.9:8000', name: 'n', destDir: '/d', transferId: 't' });
  });
});
