import { describe, expect, it } from 'vitest';
import { categoryOf, driveNameProblem, driveUsage, needsInstallConfirm, pageCount, previewKind, pushActionLabel, pushActionTag, pushTargetDir, sizeText } from '../display';
import { UploadBook } from '../uploads';
import { dropOutcome, type DragDropEvent, type DropContext } from '../../../../composables/dropRules';

describe('drive display', () => {
  it.each([
    [1536, '1.5 KB'],
    [150 * 1024, '150 KB'],
    [0, '0 B'],
    [-5, '0 B'],
    ['x', '0 B'],
    [null, '0 B'],
    [999, '999 B'],
    [5 * 1024 ** 3, '5.0 GB'],
  ])('size %j reads %s', (v, text) => {
    expect(sizeText(v)).toBe(text);
  });

  it.each([
    ['a'.repeat(251) + '.txt', null],
    ['  ' + 'a'.repeat(251) + '.txt  ', null],
    ['a'.repeat(252) + '.txt', '文件名过长:最多 255 字节(一个汉字占 3 字节)'],
    ['长'.repeat(83) + '.txt', null],
    ['长'.repeat(84) + '.txt', '文件名过长:最多 255 字节(一个汉字占 3 字节)'],
    ['n'.repeat(10000) + '.txt', '文件名过长:最多 255 字节(一个汉字占 3 字节)'],
    [' \u3000 ', '文件名不能为空'],
    ['a:b.txt', '文件名包含非法字符 \\ / : * ? " < > |'],
  ])('a name of %#: %s', (name, problem) => {
    expect(driveNameProblem(name)).toBe(problem);
  });

  it('knows categories, previews and pages', () => {
    expect(categoryOf('apk').label).toBe('安装包');
    expect(categoryOf('weird')).toMatchObject({ label: '其他', icon: 'ri:file-3-line' });
    expect(previewKind('JPG')).toBe('image');
    expect(previewKind('mov')).toBe('video');
    expect(previewKind('flac')).toBe('audio');
    expect(previewKind('pdf')).toBeNull();
    expect(pageCount(200)).toBe(4);
    expect(pageCount(0)).toBe(1);
  });

  it.each([
    [{ ext: 'apk', category: 'apk' }, 'auto', '安装'],
    [{ ext: 'xapk', category: 'apk' }, 'auto', '分包安装'],
    [{ ext: 'png', category: 'image' }, 'auto', '推送相册'],
    [{ ext: 'txt', category: 'document' }, 'auto', '上传'],
    [{ ext: 'png', category: 'image' }, 'upload', '上传'],
    [{ ext: 'txt', category: 'document' }, 'album', '推送相册'],
    [{ ext: 'txt', category: 'document' }, 'install', '分包安装'],
  ] as const)('push label of %j in %s is %s', (file, mode, label) => {
    expect(pushActionLabel(file, mode)).toBe(label);
  });

  it('tags, install confirmation, folders and usage', () => {
    expect(pushActionTag('安装')).toBe('warning');
    expect(pushActionTag('推送相册')).toBe('success');
    expect(pushActionTag('上传')).toBe('info');
    expect(needsInstallConfirm([{ category: 'apk' }], 'auto')).toBe(true);
    expect(needsInstallConfirm([{ category: 'apk' }], 'upload')).toBe(false);
    expect(needsInstallConfirm([{ category: 'image' }], 'install')).toBe(true);
    expect(pushTargetDir('install', '/sdcard/x')).toBeNull();
    expect(pushTargetDir('upload', '  ')).toBeNull();
    expect(pushTargetDir('auto', ' /sdcard/upload ')).toBe('/sdcard/upload');
    expect(driveUsage([{ size: 85 }, { size: 0 }], 15)).toEqual({ used: 85, capacity: 100, percent: 85, level: 'warning' });
    expect(driveUsage([], 0)).toMatchObject({ percent: 0, level: 'normal' });
    expect(driveUsage([{ size: 9 }], 1).level).toBe('error');
  });
});

describe('upload entries', () => {
  it('follows the messages and the result', () => {
    const book = new UploadBook();
    expect(book.claim(['/a', '/a', '/d'])).toEqual(['/a', '/d']);
    expect(book.claim(['/a', '/b'])).toEqual(['/b']);
    book.apply({ type: 'start', id: '1', path: '/d/x.png', total: 10 });
    book.apply({ type: 'start', path: '/d/ignored' });
    book.apply({ type: 'progress', id: '1', transferred: 5, total: 10 });
    expect(book.entries[0]).toMatchObject({ name: 'x.png', status: 'uploading', transferred: 5 });
    book.apply({ type: 'start', id: '2', path: '/d/y.png', total: 3 });
    book.apply({ type: 'done', id: '1', size: 10, duplicate: true });
    book.apply({ type: 'failed', id: '2', error: 'boom' });
    book.apply({ type: 'failed', path: '/d/z', error: 'gone' });
    book.reconcile([{ id: '1', path: '/d/x.png', size: 10, duplicate: true }, { id: '3', path: '/d/w', size: 7 }]);
    expect(book.entries.map((e) => [e.name, e.status, e.duplicate, e.transferred])).toEqual([
      ['x.png', 'done', true, 10],
      ['y.png', 'failed', false, 0],
      ['z', 'failed', false, 0],
      ['w', 'done', false, 7],
    ]);
    expect(book.counts()).toEqual({ all: 4, active: 0, done: 2, failed: 2 });
    book.clearDone();
    expect(book.entries).toHaveLength(2);
    book.release(['/a', '/b', '/d']);
    expect(book.running).toBe(false);
  });

  it('a call that fails before any message gives one failed entry per path', () => {
    const book = new UploadBook();
    book.failAll(['/p/one', '/p/two'], '没有可上传的文件', 0);
    expect(book.entries.map((e) => [e.name, e.status, e.error])).toEqual([
      ['one', 'failed', '没有可上传的文件'],
      ['two', 'failed', '没有可上传的文件'],
    ]);
    const before = book.entries.length;
    book.apply({ type: 'start', id: '9', path: '/p/three', total: 1 });
    book.failAll(['/p'], 'cut', before);
    expect(book.entries.at(-1)).toMatchObject({ status: 'failed', error: 'cut' });
  });
});

describe('drop events', () => {
  const rect = { left: 10, top: 10, right: 110, bottom: 110 };
  const ctx = { live: true, rect, pixelRatio: 2 };
  it.each<[DragDropEvent, DropContext, ReturnType<typeof dropOutcome>]>([
    [{ type: 'over', position: { x: 40, y: 40 } }, ctx, { dragging: true, paths: null }],
    [{ type: 'over', position: { x: 10, y: 10 } }, ctx, { dragging: false, paths: null }],
    [{ type: 'drop', position: { x: 40, y: 40 }, paths: ['/a', '/a', '/b'] }, ctx, { dragging: false, paths: ['/a', '/b'] }],
    [{ type: 'drop', position: { x: 400, y: 40 }, paths: ['/a'] }, ctx, { dragging: false, paths: null }],
    [{ type: 'drop', position: { x: 40, y: 40 }, paths: [] }, ctx, { dragging: false, paths: null }],
    [{ type: 'leave' }, ctx, { dragging: false, paths: null }],
    [{ type: 'drop', position: { x: 40, y: 40 }, paths: ['/a'] }, { ...ctx, live: false }, { dragging: false, paths: null }],
  ])('%j', (event, context, outcome) => {
    expect(dropOutcome(event, context)).toEqual(outcome);
  });
});
