import { describe, expect, it } from 'vitest';
import { installPackage, type InstallDeps } from '../packageInstall';
import { lcgRandom } from '../../../../utils/randomSource';

function world(replies: (object | Error)[], submit: object | Error = { taskId: 't1' }) {
  const calls: [string, Record<string, unknown>][] = [];
  let clock = 0;
  const deps: InstallDeps = {
    invoke: async <T>(cmd: string, args: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd === 'stage_local_upload') return '/tmp/staging/a.apk' as T;
      if (cmd === 'serve_local_file') return { token: 'tok', url: 'http://127.0.0.1:9/upload.apk' } as T;
      return null as T;
    },
    batchInstallApk: async () => {
      if (submit instanceof Error) throw submit;
      return submit;
    },
    taskStatus: async () => {
      const r = replies.length > 1 ? replies.shift()! : replies[0];
      if (r instanceof Error) throw r;
      return r;
    },
    sleep: async (ms) => void (clock += ms),
    now: () => clock,
    random: lcgRandom(1),
  };
  return { deps, calls };
}

const target = { name: 'c1', hostIp: '127.0.0.9', v3: true };
const file = { name: 'a.apk', dataB64: 'UEsDBA==' };

describe('package install', () => {
  it.each([
    ['success after a failed read', [new Error('down'), { status: 'running' }, { successNames: ['c1'] }], undefined, null],
    ['one failure', [{ failedMap: { c1: 'INSTALL_FAILED_INVALID_APK' } }], undefined, 'INSTALL_FAILED_INVALID_APK'],
    ['a cancelled task', [{ status: 'CANCELLED' }], undefined, '盒子报告安装失败'],
    ['no answer for ten minutes', [{ status: 'running' }], undefined, '安装任务未确认（10 分钟内盒子未返回安装结果）'],
    ['no task id', [{}], { message: '磁盘已满' }, '磁盘已满'],
    ['no task id nor message', [{}], {}, '盒子未返回安装任务 id'],
    ['a refused submission', [{}], new Error('HTTP 500'), 'HTTP 500'],
  ])('%s: the package is withdrawn and its copy removed', async (_name, replies, submit, error) => {
    const w = world(replies, submit);
    const run = installPackage(w.deps, target, file);
    if (error) await expect(run).rejects.toThrow(error);
    else await expect(run).resolves.toBeUndefined();
    const cmds = w.calls.map(([c]) => c);
    expect(cmds.slice(0, 2)).toEqual(['stage_local_upload', 'serve_local_file']);
    expect(cmds.slice(-2)).toEqual(['stop_serving_local_file', 'remove_staged_upload']);
    expect(w.calls.at(-1)?.[1]).toEqual({ path: '/tmp/staging/a.apk' });
    expect(String(w.calls[1][1].serveName)).toMatch(/^upload-\d+-[0-9a-z]{8}\.apk$/);
    expect(w.calls[1][1].hostIp).toBe('127.0.0.9');
  });

  it('without a box address nothing is staged', async () => {
    const w = world([{}]);
    await expect(installPackage(w.deps, { ...target, hostIp: '' }, file)).rejects.toThrow('未解析到该云机所属的盒子，无法安装');
    expect(w.calls).toEqual([]);
  });
});
