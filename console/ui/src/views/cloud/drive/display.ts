// How the drive shows its files: categories, sizes, preview kinds, push action labels and the usage bar.

export interface Category {
  code: string;
  label: string;
  icon: string;
}

export const CATEGORIES: Category[] = [
  { code: 'image', label: '图片', icon: 'ri:image-line' },
  { code: 'audio', label: '音频', icon: 'ri:music-2-line' },
  { code: 'video', label: '视频', icon: 'ri:video-line' },
  { code: 'apk', label: '安装包', icon: 'ri:install-line' },
  { code: 'backup', label: '备份包', icon: 'ri:archive-line' },
  { code: 'document', label: '文档', icon: 'ri:file-text-line' },
  { code: 'other', label: '其他', icon: 'ri:file-3-line' },
];

const OTHER = CATEGORIES[CATEGORIES.length - 1];

export const categoryOf = (code: string | null | undefined): Category => CATEGORIES.find((c) => c.code === code) ?? OTHER;

// "1.5 KB", "150 KB", "0 B": integers from 100 on and for bytes, else one decimal.
export function sizeText(value: unknown): string {
  const n = typeof value === 'number' ? value : Number(value);
  if (value === null || value === undefined || value === '' || !Number.isFinite(n) || n <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  const shown = v >= 100 || i === 0 ? String(Math.round(v)) : v.toFixed(1);
  return `${shown} ${units[i]}`;
}

export type PreviewKind = 'image' | 'video' | 'audio' | null;

const PREVIEW: Record<string, PreviewKind> = {};
for (const e of ['png', 'jpg', 'jpeg', 'gif', 'bmp', 'webp', 'svg', 'ico']) PREVIEW[e] = 'image';
for (const e of ['mp4', 'webm', 'm4v', 'mov']) PREVIEW[e] = 'video';
for (const e of ['mp3', 'wav', 'ogg', 'm4a', 'flac', 'aac']) PREVIEW[e] = 'audio';

export const previewKind = (ext: string | null | undefined): PreviewKind => PREVIEW[String(ext ?? '').toLowerCase()] ?? null;

export type PushMode = 'auto' | 'upload' | 'album' | 'install';

export const PUSH_MODES: { value: PushMode; label: string }[] = [
  { value: 'auto', label: '自动(按类型)' },
  { value: 'upload', label: '仅上传' },
  { value: 'album', label: '推送相册' },
  { value: 'install', label: '安装 APK' },
];

export const DEFAULT_TARGET_DIR = '/sdcard/upload';

interface PushFile {
  ext?: string | null;
  category?: string | null;
}

const installLabel = (f: PushFile) => (String(f.ext ?? '').toLowerCase() === 'apk' ? '安装' : '分包安装');

export function pushActionLabel(file: PushFile, mode: PushMode): string {
  if (mode === 'upload') return '上传';
  if (mode === 'album') return '推送相册';
  if (mode === 'install') return installLabel(file);
  if (file.category === 'image' || file.category === 'video') return '推送相册';
  if (file.category === 'apk') return installLabel(file);
  return '上传';
}

export function pushActionTag(label: string): 'warning' | 'success' | 'info' {
  if (label === '安装' || label === '分包安装') return 'warning';
  return label === '推送相册' ? 'success' : 'info';
}

export const needsInstallConfirm = (files: PushFile[], mode: PushMode): boolean =>
  mode === 'install' || (mode === 'auto' && files.some((f) => f.category === 'apk'));

// The folder sent with a push: none for installs, none when left empty.
export function pushTargetDir(mode: PushMode, dir: string): string | null {
  if (mode === 'install') return null;
  const t = dir.trim();
  return t || null;
}

export interface Usage {
  used: number;
  capacity: number;
  percent: number;
  level: 'normal' | 'warning' | 'error';
}

export function driveUsage(stats: { size: number }[], freeBytes: number): Usage {
  const used = stats.reduce((s, c) => s + (Number(c.size) > 0 ? Number(c.size) : 0), 0);
  const capacity = used + (freeBytes > 0 ? freeBytes : 0);
  const percent = capacity > 0 ? Math.round((used / capacity) * 10000) / 100 : 0;
  return { used, capacity, percent, level: percent >= 90 ? 'error' : percent >= 80 ? 'warning' : 'normal' };
}

export function sourceLabel(source: string): string {
  return ({ upload: '手动上传', import: '拖拽导入', rescan: '扫描导入' } as Record<string, string>)[source] ?? source;
}

// A drive file's name as the console takes it, checked before the round trip: not blank, none of the nine
// characters a file name cannot hold, and at most 255 bytes of UTF-8, a phone's file-name limit (the console also
// counts the extension it keeps on a name typed without one). The reason, or null for a good name.
export const DRIVE_NAME_MAX_BYTES = 255;
export function driveNameProblem(value: string): string | null {
  const name = value.trim();
  if (!name) return '文件名不能为空';
  if (/[\\/:*?"<>|]/.test(name)) return '文件名包含非法字符 \\ / : * ? " < > |';
  if (new TextEncoder().encode(name).length > DRIVE_NAME_MAX_BYTES) return '文件名过长:最多 255 字节(一个汉字占 3 字节)';
  return null;
}

export const pageCount = (total: number, pageSize = 60): number => Math.max(1, Math.ceil(total / pageSize));
