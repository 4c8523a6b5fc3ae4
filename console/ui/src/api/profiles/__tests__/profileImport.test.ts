import { describe, expect, it } from 'vitest';
import { basisText, classify, extensionOf, importDecisions, importOutcome, reclassify, summarize, summaryHeader } from '../profileImport';
import { formatSize, packSummary, versionChoiceNote } from '../packMeta';
import { parseAndroidVer, versionList } from '../androidVersion';

const MB = 1024 * 1024;

describe('file classification', () => {
  it.each([
    ['a/b.JSON', 'json'],
    ['c:\\x\\y.tar.GZ', 'gz'],
    ['.json', ''],
    ['name.', ''],
    ['noext', ''],
  ])('extension of %s', (path, ext) => expect(extensionOf(path)).toBe(ext));

  it.each([
    [{ path: '/p/big.zip', sizeBytes: 600 * MB, packAndroidVer: 13 }, 'skipped', 'pkg-version', '包体积超过上限（500 MB),请先在本地拆分或确认文件'],
    [{ path: '/p/m.zip', sizeBytes: 10, packAndroidVer: 0 }, 'v3_pack', 'pkg-no-version', '包内未解析出版本,需要你手动指定'],
    [{ path: '/p/m.zip', sizeBytes: 10, packAndroidVer: 13, packModel: 'X' }, 'v3_pack', 'pkg-version', ''],
    [{ path: '/p/t.txt', sizeBytes: 9 * MB, text: 'x' }, 'skipped', 'unknown-ext', '文本超过上限（8 MB),看错文件了？'],
    [{ path: '/p/b.dat', sizeBytes: 10, binary: true, text: null }, 'v2_raw', 'non-utf8', '二进制内容,将按原文包回灌（cmd=9)'],
    [{ path: '/p/u.dat', sizeBytes: 10, text: null }, 'v2_raw', 'utf8+raw', '未读取到内容'],
    [{ path: '/p/o.json', sizeBytes: 10, text: '{"a":1}' }, 'v2_param', 'utf8+json', ''],
    [{ path: '/p/arr.txt', sizeBytes: 10, text: '[1]' }, 'v2_raw', 'utf8+raw', '内容是合法 JSON,但顶层不是对象（cmd=15 的 custom 需要对象)—— 已按原文包处理'],
    [{ path: '/p/c.json', sizeBytes: 10, text: '{"a":1,}' }, 'v2_raw', 'utf8+raw', '内容是 .json 但语法不合法 —— 已按原文包处理;可在 JSON 编辑器里修正后改成 V2 参数'],
    [{ path: '/p/c.txt', sizeBytes: 10, text: 'hello' }, 'v2_raw', 'utf8+raw', '未解析成 JSON 对象 —— 已按原文包处理（下发走 cmd=9)'],
    [{ path: '/p/d.csv', sizeBytes: 10, text: 'a' }, 'skipped', 'unknown-ext', '不支持的扩展名（.csv） —— 支持 .zip / .json / .dat / .txt'],
    [{ path: '/p/.json', sizeBytes: 10, text: '{}' }, 'skipped', 'unknown-ext', '不支持的扩展名 —— 支持 .zip / .json / .dat / .txt'],
    [{ path: '/p/gone.json', exists: false, error: '文件不存在' }, 'skipped', 'utf8+raw', '文件不存在'],
  ])('%j', (probe, kind, basis, note) => {
    expect(classify(probe)).toMatchObject({ kind, basis, note });
  });

  it('basis texts, manual changes, summary, decisions and outcome', () => {
    const pack = classify({ path: '/p/m.zip', sizeBytes: 10, packAndroidVer: 13, packModel: 'SM' });
    expect(basisText(pack)).toBe('包内 props 解析出 安卓 13 · SM');
    expect(basisText(classify({ path: '/p/o.json', text: '{"a":1,"b":2}' }))).toBe('UTF-8 + JSON 合法 · 2 键');
    expect(basisText(classify({ path: '/p/x.json', exists: false }))).toBe('未读到文件');
    const raw = classify({ path: '/p/c.txt', text: '[1]' });
    expect(reclassify(raw, 'v2_param')).toMatchObject({ basis: 'manual', note: '顶层需要是一个 JSON 对象（cmd=15 的 custom) —— 入库时按原文保存,可在编辑器里修正' });
    expect(reclassify(classify({ path: '/p/b.dat', binary: true }), 'v2_param').note).toBe('内容不是合法的 JSON 对象 —— 入库前会打开 JSON 编辑器供你修正');
    expect(reclassify(classify({ path: '/p/m.zip' }), 'v3_pack').note).toBe('包内未解析出版本,需要你手动指定');
    const zero = classify({ path: '/p/z.zip', sizeBytes: 1 });
    const rows = [pack, zero, raw, classify({ path: '/p/d.csv' })];
    expect(summaryHeader(summarize(rows))).toBe('共 4 个文件 · 识别成功 3 个 · 1 个跳过 · 1 个待选版本');
    expect(importDecisions(rows)).toEqual({ ok: false, message: '还有 1 个机型包没选安卓版本' });
    expect(importDecisions([rows[3]])).toEqual({ ok: false, message: '没有可入库的文件' });
    const json = classify({ path: '/p/o.json', text: '{"a":1}' });
    expect(importDecisions([{ ...zero, androidVer: 12 }, json, raw])).toEqual({
      ok: true,
      decisions: [
        { path: '/p/z.zip', kind: 'v3_pack', androidVer: 12, detectBasis: 'pkg-no-version', source: 'imported' },
        { path: '/p/o.json', kind: 'v2_param', detectBasis: 'utf8+json', source: 'imported', customJson: '{"a":1}' },
        { path: '/p/c.txt', kind: 'v2_raw', detectBasis: 'utf8+raw', source: 'imported' },
      ],
    });
    expect(importOutcome([{ ok: true }, { ok: true, duplicate: true }, { ok: false }]).message).toBe('已入库 2 项（1 项已在库中）');
    expect(importOutcome([{ ok: true }, { ok: false, duplicate: true }]).message).toBe('已入库 1 项（1 项已在库中）');
    expect(importOutcome([{ ok: false, duplicate: true }])).toEqual({ ok: false, message: '没有入库成功,请看下方结果' });
    expect(importOutcome([{ ok: false }])).toEqual({ ok: false, message: '没有入库成功,请看下方结果' });
  });

  it('versions, sizes and the version choice', () => {
    expect([parseAndroidVer('and13'), parseAndroidVer('AND9'), parseAndroidVer('x'), parseAndroidVer('14')]).toEqual([13, 9, 0, 14]);
    expect(versionList([9, 13, 120])).toEqual([17, 16, 15, 14, 13, 12, 11, 10, 9]);
    expect([formatSize(0), formatSize(1023), formatSize(1536), formatSize(500 * MB), formatSize(1.26 * 1024 ** 3)]).toEqual(['0 B', '1023 B', '1.5 KB', '500 MB', '1.3 GB']);
    expect(packSummary(2048, { entries: 3 })).toBe('2 KB · 3 条目');
    expect(packSummary(undefined, null)).toBe('未知大小');
    expect(versionChoiceNote(12, 13)).toBe('包内解析出的版本是 安卓 13,与所选的 安卓 12 不一致 —— 机型包整包套用,套错版本会写坏机器');
    expect(versionChoiceNote('安卓 13', 13.7)).toBe('与包内解析出的版本一致（安卓 13）');
    expect(versionChoiceNote(12, 0)).toBe('包内未解析出版本,按所选 安卓 12 入库');
    expect(versionChoiceNote(0, 12)).toBe('请先选择该包对应的安卓版本');
  });
});
