import { describe, expect, it, vi } from 'vitest';
import { changeModelV3, NO_BOX, waitRandomTask } from '../changeModelSteps';
import { commonLocalModels, commonOnlineModels, modelBlock, modelGroups, modelTitle, searchModels, switchModelBody } from '../phoneModels';
import { createPackImporter, expectedModelName, importedName, reportedModelName } from '../packImporter';
import type { PackCandidate } from '../packAssignment';

const m = (id: number, name: string, v = '') => ({ id, name, android_version: v });

describe('phone model choices', () => {
  it('offers only what every box lists with the same id and version', () => {
    const a = m(1, 'A', '13');
    expect(commonOnlineModels([[a, m(2, 'B', '13')], [a, m(2, 'B', '12')], [m(3, 'C'), a]])).toEqual([a]);
    expect(commonOnlineModels([])).toEqual([]);
    expect(commonLocalModels([['x', 'y', 'y'], ['y', 'z']])).toEqual(['y']);
  });

  it('groups by version, highest first, unlabelled last; titles, blocks and search', () => {
    const models = [m(1, 'Old'), m(2, 'Pixel 7', '13'), m(3, 'Mi', 'and12'), m(4, 'Pixel 8', '13')];
    expect(modelGroups(models).map((g) => [g.label, g.models.map((x) => x.id)])).toEqual([
      ['安卓 13', [2, 4]],
      ['安卓 12', [3]],
      ['未标注版本', [1]],
    ]);
    expect([modelTitle(models[1]), modelTitle(models[0])]).toEqual(['Pixel 7（安卓 13）', 'Old']);
    expect([modelBlock(models[1], 13), modelBlock(models[1], 0), modelBlock(models[2], 13), modelBlock(models[0], 13)]).toEqual([
      null,
      null,
      '需改用安卓 12 镜像',
      '未标注安卓版本',
    ]);
    expect(searchModels(models, ' pixel ').map((x) => x.id)).toEqual([2, 4]);
  });

  it('switchModel body leaves out an empty local model', () => {
    expect(switchModelBody('c1', { modelId: 101, countryCode: 'US' })).toEqual({ name: 'c1', modelId: 101, countryCode: 'US' });
    expect(switchModelBody('c1', { modelId: 101, localModel: 'pk', countryCode: 'CN' })).toEqual({ name: 'c1', modelId: 101, localModel: 'pk', countryCode: 'CN' });
  });
});

const filePack = (path: string): PackCandidate => ({ key: `file:${path}`, kind: 'file', ref: path, name: expectedModelName(path), androidVer: 13, useCount: 0 });
const libPack = (id: string): PackCandidate => ({ key: `lib:${id}`, kind: 'library', ref: id, name: `pack ${id}`, androidVer: 13, useCount: 0 });

describe('pack import', () => {
  it.each([
    ['the name from the file', ['a', 'Pixel7'], 'Pixel7', null, ['a'], 'Pixel7'],
    ['one new suffixed name', ['a', 'Pixel7_2'], 'Pixel7', null, ['a'], 'Pixel7_2'],
    ['two new suffixed names are ambiguous', ['Pixel7_2', 'Pixel7_3'], 'Pixel7', null, [], null],
    ['a suffixed name needs the earlier list', ['Pixel7_2'], 'Pixel7', null, null, null],
    ['an old suffixed name is not the import', ['Pixel7_2'], 'Pixel7', null, ['Pixel7_2'], null],
    ['the reported name wins', ['Pixel7', 'box-name'], 'Pixel7', 'box-name', [], 'box-name'],
    ['the reported name must be listed', ['Pixel7'], 'Pixel7', 'box-name', [], null],
  ])('%s', (_t, listed, expected, reported, before, want) => {
    expect(importedName(listed, expected, reported, before)).toBe(want);
  });

  it('reads names from paths and replies', () => {
    expect(['/a/b/Pixel7.ZIP', 'C:\\x\\Mi.zip', 'plain'].map(expectedModelName)).toEqual(['Pixel7', 'Mi', 'plain']);
    expect(['{"data":{"name":" N "}}', '{"data":{"name":""}}', '{"data":null}', 'ok', 'null'].map(reportedModelName)).toEqual(['N', null, null, null, null]);
  });

  it('imports each box and pack once, in turn, exporting library packs first', async () => {
    const lists = new Map<string, string[]>([['b1', ['old']], ['b2', []]]);
    const log: string[] = [];
    let running = 0;
    const imp = createPackImporter<{ key: string }>({
      importPack: async (box, zip) => {
        running++;
        expect(running).toBe(1);
        log.push(`${box.key} ${zip}`);
        await Promise.resolve();
        lists.get(box.key)!.push(`${expectedModelName(zip)}_1`);
        running--;
        return '{"code":0}';
      },
      localModels: async (box) => [...lists.get(box.key)!],
      exportPack: async (id) => (id === 'gone' ? null : `/tmp/exp/${id}.zip`),
      sleep: async () => undefined,
    });
    const b1 = { key: 'b1' };
    const b2 = { key: 'b2' };
    const got = await Promise.all([imp.localModelFor(b1, libPack('7')), imp.localModelFor(b1, libPack('7')), imp.localModelFor(b2, filePack('/d/Pixel7.zip'))]);
    expect(got).toEqual(['7_1', '7_1', 'Pixel7_1']);
    expect(log).toEqual(['b1 /tmp/exp/7.zip', 'b2 /d/Pixel7.zip']);
    await expect(imp.localModelFor(b1, libPack('gone'))).rejects.toThrow('真参库导出失败：pack gone');
  });

  it('gives up when the box never lists the pack', async () => {
    let t = 0;
    const imp = createPackImporter<{ key: string }>({
      importPack: async () => '{"data":{"name":"X1"}}',
      localModels: async () => ['other'],
      exportPack: async () => null,
      sleep: async (ms) => void (t += ms),
      now: () => t,
    });
    await expect(imp.localModelFor({ key: 'b' }, filePack('/d/X.zip'))).rejects.toThrow('机型包已导入，但盒子本地机型库里没有「X1」（X）');
    expect(t).toBeGreaterThan(5000);
  });
});

describe('model change steps', () => {
  const choice = { mode: 'model' as const, modelId: 101, countryCode: 'US', resetAfter: true, startAfterReset: false };

  it.each([
    ['with reset: switchModel then the reset', choice, ['switch {"name":"c1","modelId":101,"countryCode":"US"}', 'reset c1 {"countryCode":"US","start":false}']],
    ['without reset: switchModel only', { ...choice, resetAfter: false }, ['switch {"name":"c1","modelId":101,"countryCode":"US"}']],
  ])('%s', async (_t, c, want) => {
    const log: string[] = [];
    await changeModelV3('c1', 'h', c, {
      hostKnown: () => true,
      switchModel: async (b) => void log.push(`switch ${JSON.stringify(b)}`),
      reset: async (n, r) => void log.push(`reset ${n} ${JSON.stringify(r)}`),
    });
    expect(log).toEqual(want);
  });

  it('a failed switch resets nothing; an unknown box sends nothing', async () => {
    const reset = vi.fn(async () => undefined);
    await expect(changeModelV3('c1', 'h', choice, { hostKnown: () => true, switchModel: async () => Promise.reject(new Error('no')), reset })).rejects.toThrow('no');
    await expect(changeModelV3('c1', 'h', choice, { hostKnown: () => false, switchModel: async () => undefined, reset })).rejects.toThrow(NO_BOX);
    expect(reset).not.toHaveBeenCalled();
  });

  it.each([
    ['polls until done', [{ done: false, ok: false }, { done: false, ok: false }, { done: true, ok: true }], null, 3],
    ['a failed task with its message', [{ done: true, ok: false, message: '坏了' }], '坏了', 1],
    ['a failed task without one', [{ done: true, ok: false }], '随机设备信息任务失败', 1],
    ['never done', [], '随机设备信息任务超时', 60],
  ])('random task: %s', async (_t, states, error, polls) => {
    let t = 0;
    let n = 0;
    const run = waitRandomTask(async () => states[n++] ?? { done: false, ok: false }, { sleep: async (ms) => void (t += ms), now: () => t });
    if (error) await expect(run).rejects.toThrow(error);
    else await run;
    expect(n).toBe(polls);
  });
});
