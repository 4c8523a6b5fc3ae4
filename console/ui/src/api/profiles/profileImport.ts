// Classification of files offered to the profile library: model packs, V2 JSON profiles, raw files written
// back as they are, and files left out, each with the note the import dialog shows.
import { customContentError } from './editorState';
import { checkJson } from './payloadJson';
import { formatSize } from './packMeta';

export const PACK_LIMIT = 524_288_000;
export const TEXT_LIMIT = 8_388_608;

export type ImportKind = 'v3_pack' | 'v2_param' | 'v2_raw' | 'skipped';
export type ImportBasis = 'pkg-version' | 'pkg-no-version' | 'utf8+json' | 'utf8+raw' | 'non-utf8' | 'unknown-ext' | 'manual';

export interface ProbeResult {
  path: string;
  fileName?: string;
  sizeBytes?: number;
  exists?: boolean;
  text?: string | null;
  binary?: boolean;
  packAndroidVer?: number;
  packModel?: string;
  error?: string | null;
}

export interface ImportRow {
  path: string;
  fileName: string;
  ext: string;
  kind: ImportKind;
  basis: ImportBasis;
  androidVer: number;
  sizeBytes: number;
  model?: string;
  keyCount?: number;
  text: string | null;
  exists: boolean;
  note: string;
  reclassified?: boolean;
  // The version read from the pack itself (a chosen version replaces `androidVer` only).
  packVer?: number;
}

export const NO_PACK_VERSION = '包内未解析出版本,需要你手动指定';

/** The lower-case extension of the last path component; "" for none, a leading dot or a trailing dot. */
export function extensionOf(path: string): string {
  const name = path.split(/[/\\]/).pop() ?? '';
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || dot === name.length - 1) return '';
  return name.slice(dot + 1).toLowerCase();
}

const baseName = (path: string) => path.split(/[/\\]/).pop() ?? path;

/** One probed file as an import row. */
export function classify(p: ProbeResult): ImportRow {
  const ext = extensionOf(p.path);
  const row: ImportRow = {
    path: p.path,
    fileName: p.fileName || baseName(p.path),
    ext,
    kind: 'skipped',
    basis: 'unknown-ext',
    androidVer: 0,
    sizeBytes: p.sizeBytes ?? 0,
    text: typeof p.text === 'string' ? p.text : null,
    exists: p.exists !== false,
    note: '',
  };
  if (ext === 'zip') {
    row.androidVer = p.packAndroidVer && p.packAndroidVer > 0 ? p.packAndroidVer : 0;
    row.packVer = row.androidVer;
    row.basis = row.androidVer ? 'pkg-version' : 'pkg-no-version';
    if (p.packModel) row.model = p.packModel;
    if (row.sizeBytes > PACK_LIMIT) row.note = `包体积超过上限（${formatSize(PACK_LIMIT)}),请先在本地拆分或确认文件`;
    else {
      row.kind = 'v3_pack';
      if (!row.androidVer) row.note = NO_PACK_VERSION;
    }
  } else if (ext === 'json' || ext === 'dat' || ext === 'txt') {
    if (row.sizeBytes > TEXT_LIMIT) row.note = `文本超过上限（${formatSize(TEXT_LIMIT)}),看错文件了？`;
    else if (p.binary) Object.assign(row, { kind: 'v2_raw', basis: 'non-utf8', note: '二进制内容,将按原文包回灌（cmd=9)' });
    else if (row.text === null) Object.assign(row, { kind: 'v2_raw', basis: 'utf8+raw', note: '未读取到内容' });
    else {
      const c = checkJson(row.text);
      if (c.ok && c.isObject) Object.assign(row, { kind: 'v2_param', basis: 'utf8+json', keyCount: c.keyCount });
      else {
        row.kind = 'v2_raw';
        row.basis = 'utf8+raw';
        if (c.ok) row.note = '内容是合法 JSON,但顶层不是对象（cmd=15 的 custom 需要对象)—— 已按原文包处理';
        else if (ext === 'json') row.note = '内容是 .json 但语法不合法 —— 已按原文包处理;可在 JSON 编辑器里修正后改成 V2 参数';
        else row.note = '未解析成 JSON 对象 —— 已按原文包处理（下发走 cmd=9)';
      }
    }
  } else {
    row.note = `不支持的扩展名${ext ? `（.${ext}）` : ''} —— 支持 .zip / .json / .dat / .txt`;
  }
  if (!row.exists) row.kind = 'skipped';
  if (p.error) row.note = p.error;
  return row;
}

/** The "依据" column. */
export function basisText(r: ImportRow): string {
  if (!r.exists) return '未读到文件';
  switch (r.basis) {
    case 'pkg-version':
      return `包内 props 解析出 安卓 ${r.packVer || r.androidVer}${r.model ? ` · ${r.model}` : ''}`;
    case 'pkg-no-version':
      return '包内未解析出版本';
    case 'utf8+json':
      return `UTF-8 + JSON 合法 · ${r.keyCount ?? 0} 键`;
    case 'utf8+raw':
      return '未解析成 JSON 对象';
    case 'non-utf8':
      return '非 UTF-8 文本 · 将走 cmd=9 回灌';
    case 'unknown-ext':
      return '扩展名不在支持范围内';
    default:
      return '用户手动指定';
  }
}

/** The user's change of a row's kind. */
export function reclassify(r: ImportRow, kind: ImportKind): ImportRow {
  const out: ImportRow = { ...r, kind, basis: 'manual', note: '', reclassified: true };
  if (kind === 'v3_pack' && !out.androidVer) out.note = NO_PACK_VERSION;
  if (kind === 'v2_param' && (r.basis === 'utf8+raw' || r.basis === 'non-utf8')) out.note = '内容不是合法的 JSON 对象 —— 入库前会打开 JSON 编辑器供你修正';
  if (out.text !== null) {
    const err = customContentError(out.text);
    if (err) out.note = `${err} —— 入库时按原文保存,可在编辑器里修正`;
  }
  return out;
}

export interface ImportSummary {
  total: number;
  importable: number;
  skipped: number;
  needVersion: number;
  v2: number;
  packs: number;
}

export function summarize(rows: ImportRow[]): ImportSummary {
  const live = rows.filter((r) => r.kind !== 'skipped');
  return {
    total: rows.length,
    importable: live.length,
    skipped: rows.length - live.length,
    needVersion: live.filter((r) => r.kind === 'v3_pack' && !r.androidVer).length,
    v2: live.filter((r) => r.kind === 'v2_param' || r.kind === 'v2_raw').length,
    packs: live.filter((r) => r.kind === 'v3_pack').length,
  };
}

export function summaryHeader(s: ImportSummary): string {
  return `共 ${s.total} 个文件 · 识别成功 ${s.importable} 个${s.skipped ? ` · ${s.skipped} 个跳过` : ''}${s.needVersion ? ` · ${s.needVersion} 个待选版本` : ''}`;
}

export interface ImportDecision {
  path: string;
  kind: ImportKind;
  androidVer?: number;
  detectBasis: ImportBasis;
  source: 'imported';
  customJson?: string;
}

/** The decisions sent to the library, or the refusal. */
export function importDecisions(rows: ImportRow[]): { ok: true; decisions: ImportDecision[] } | { ok: false; message: string } {
  const live = rows.filter((r) => r.kind !== 'skipped');
  if (!live.length) return { ok: false, message: '没有可入库的文件' };
  const missing = live.filter((r) => r.kind === 'v3_pack' && !r.androidVer).length;
  if (missing) return { ok: false, message: `还有 ${missing} 个机型包没选安卓版本` };
  return {
    ok: true,
    decisions: live.map((r) => ({
      path: r.path,
      kind: r.kind,
      ...(r.androidVer ? { androidVer: r.androidVer } : {}),
      detectBasis: r.basis,
      source: 'imported' as const,
      ...(r.kind === 'v2_param' && r.text !== null ? { customJson: r.text } : {}),
    })),
  };
}

/** The message after an import: successes (with duplicates) or the failure line. */
export function importOutcome(results: { ok: boolean; duplicate?: boolean }[]): { ok: boolean; message: string } {
  const n = results.filter((r) => r.ok).length;
  // The library answers a file it already holds with ok false and duplicate true: those are the "already in".
  const d = results.filter((r) => r.duplicate).length;
  if (!n) return { ok: false, message: '没有入库成功,请看下方结果' };
  return { ok: true, message: `已入库 ${n} 项${d ? `（${d} 项已在库中）` : ''}` };
}
