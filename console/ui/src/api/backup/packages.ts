// Backup packages as the backup page shows them: size texts, completeness, the automatic name form and the
// image generation, plus the checks made before a download (free space, file-name rules of the platform).

export type Generation = 'v2' | 'v3' | 'unknown';

// One package as the box lists it (GET /backup).
export interface BoxBackup {
  name: string;
  size: string;
  mtimestamp: number;
}

export interface PackageRecord {
  name: string;
  sizeText: string;
  sizeBytes: number;
  backedUpAt: number;
  note: string;
  generation: Generation;
}

export interface PhoneRef {
  name: string;
  androidType?: string;
}

export interface PackageMeta {
  note?: string;
  generation?: 'v2' | 'v3';
}

const UNIT_POWER: Record<string, number> = { B: 0, K: 1, M: 2, G: 3, T: 4 };

// "532K", "1.2G", "10MiB", "0B" -> bytes; 0 when the text does not read.
export function parseSizeText(text: string | null | undefined): number {
  const m = /^\s*(\d+(?:\.\d+)?|\.\d+)\s*([bkmgt])(?:b|ib)?\s*$/i.exec(String(text ?? ''));
  if (!m) return 0;
  const value = Number(m[1]);
  if (!Number.isFinite(value)) return 0;
  return Math.round(value * 1024 ** UNIT_POWER[m[2].toUpperCase()]);
}

const COMPLETE_EXTENSIONS = ['.tar.gz', '.tar', '.tgz', '.imbp'];

// A package still being written, or an empty one, can be neither restored nor downloaded.
export function isIncomplete(name: string, sizeText: string): boolean {
  const lower = name.toLowerCase();
  return !COMPLETE_EXTENSIONS.some((ext) => lower.endsWith(ext)) || parseSizeText(sizeText) === 0;
}

const NAME_EXTENSIONS = ['.tar.gz', '.tar', '.tgz', '.gz', '.imbp'];

export function stripPackageExtension(name: string): string {
  const lower = name.toLowerCase();
  const ext = NAME_EXTENSIONS.find((e) => lower.endsWith(e));
  return ext ? name.slice(0, name.length - ext.length) : name;
}

// The instance a package of the automatic form "<instance>-<YYYYMMDDHH>-<6 characters>" was taken from.
export function sourceInstanceName(packageName: string): string | null {
  const parts = stripPackageExtension(packageName).split('-');
  if (parts.length < 3) return null;
  const last = parts[parts.length - 1];
  const stamp = parts[parts.length - 2];
  if (!/^[A-Za-z0-9]{6}$/.test(last) || !/^\d{10}$/.test(stamp)) return null;
  const source = parts.slice(0, -2).join('-');
  return source || null;
}

export function generationOf(packageName: string, meta: PackageMeta | undefined, phones: PhoneRef[]): Generation {
  if (meta?.generation) return meta.generation;
  const source = sourceInstanceName(packageName);
  if (!source) return 'unknown';
  const phone = phones.find((p) => p.name === source);
  if (!phone) return 'unknown';
  return phone.androidType === 'V3' ? 'v3' : 'v2';
}

export function packageRecords(list: BoxBackup[], metas: Record<string, PackageMeta>, phones: PhoneRef[]): PackageRecord[] {
  return list.map((b) => ({
    name: String(b.name),
    sizeText: String(b.size ?? ''),
    sizeBytes: parseSizeText(b.size),
    backedUpAt: Number(b.mtimestamp) * 1000,
    note: metas[b.name]?.note ?? '',
    generation: generationOf(String(b.name), metas[b.name], phones),
  }));
}

// Sizes of the page's bars: two decimals, units in steps of 1024 ("0.00B", "1.00G").
export function formatBarSize(bytes: number): string {
  const units = ['B', 'K', 'M', 'G', 'T'];
  let v = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return `${v.toFixed(2)}${units[i]}`;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

// "MM-DD HH:mm" in the current year, else "YYYY-MM-DD HH:mm" (local time).
export function formatBackupTime(ms: number, nowMs: number): string {
  const d = new Date(ms);
  const head = `${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
  return d.getFullYear() === new Date(nowMs).getFullYear() ? head : `${d.getFullYear()}-${head}`;
}

// Bytes missing on the target disk for these packages; 0 when they fit or the free space is unknown (0).
export function diskShortfall(packages: { sizeBytes: number }[], freeBytes: number): number {
  if (!(freeBytes > 0)) return 0;
  const need = packages.reduce((sum, p) => sum + (p.sizeBytes > 0 ? p.sizeBytes : 0), 0);
  return need > freeBytes ? need - freeBytes : 0;
}

const WINDOWS_RESERVED = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\..*)?$/i;

// Whether the computer's file system would have to change this package name.
export function nameNeedsChange(name: string, userAgent: string): boolean {
  if (!/windows/i.test(userAgent)) return name.includes('/');
  // eslint-disable-next-line no-control-regex
  if (/[<>:"/\\|?*\u0000-\u001f]/.test(name)) return true;
  if (/[. ]$/.test(name)) return true;
  return WINDOWS_RESERVED.test(name);
}

export const rejectedNames = (names: string[], userAgent: string): string[] => names.filter((n) => nameNeedsChange(n, userAgent));

// The box reports the export's name with or without ".tar.gz": either form names the same package.
export function listedPackage(exportName: string, names: string[]): boolean {
  const bare = stripPackageExtension(exportName.trim());
  return names.some((n) => n === exportName || stripPackageExtension(n) === bare);
}
