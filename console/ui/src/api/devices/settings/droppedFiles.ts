// Files dropped from the desktop arrive as paths: each is read once through the console and handed on as a File,
// exactly like one the user chose.
import { errorText } from '../../desktop';
import { fromBase64 } from '../../proxyFetch';

export interface LocalFileRead {
  name: string;
  mime: string;
  dataB64: string;
}

export type ReadLocalFile = (path: string) => Promise<LocalFileRead>;

export const dropReadFailedText = (e: unknown): string => `读取拖入的文件失败：${errorText(e)}`;

// The files read, in drop order, and one message per path that could not be read.
export async function readDroppedFiles(paths: string[], read: ReadLocalFile): Promise<{ files: File[]; errors: string[] }> {
  const files: File[] = [];
  const errors: string[] = [];
  for (const path of new Set(paths)) {
    try {
      const got = await read(path);
      files.push(new File([fromBase64(got.dataB64)], got.name, { type: got.mime }));
    } catch (e) {
      errors.push(dropReadFailedText(e));
    }
  }
  return { files, errors };
}
