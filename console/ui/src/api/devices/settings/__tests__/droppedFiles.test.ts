import { describe, expect, it } from 'vitest';
import { readDroppedFiles } from '../droppedFiles';

describe('files dropped from the desktop', () => {
  it('reads each path once, keeps the drop order and reports each unreadable path', async () => {
    const asked: string[] = [];
    const read = async (path: string) => {
      asked.push(path);
      if (path.endsWith('/gone.txt')) throw '读取文件失败: No such file or directory';
      if (path.endsWith('/folder')) throw new Error('只能上传文件，不支持文件夹（请先压缩）');
      const name = path.split('/').pop()!;
      return { name, mime: name.endsWith('.apk') ? 'application/vnd.android.package-archive' : 'text/plain', dataB64: Buffer.from(`bytes of ${name}`).toString('base64') };
    };
    const { files, errors } = await readDroppedFiles(['/d/笔记.txt', '/d/gone.txt', '/d/app.apk', '/d/笔记.txt', '/d/folder'], read);
    expect(asked).toEqual(['/d/笔记.txt', '/d/gone.txt', '/d/app.apk', '/d/folder']);
    expect(files.map((f) => [f.name, f.type, f.size])).toEqual([
      ['笔记.txt', 'text/plain', Buffer.byteLength('bytes of 笔记.txt')],
      ['app.apk', 'application/vnd.android.package-archive', Buffer.byteLength('bytes of app.apk')],
    ]);
    expect(await files[1].text()).toBe('bytes of app.apk');
    expect(errors).toEqual(['读取拖入的文件失败：读取文件失败: No such file or directory', '读取拖入的文件失败：只能上传文件，不支持文件夹（请先压缩）']);
  });
});
