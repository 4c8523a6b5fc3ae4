// The custom model tab's rules: which library packs can be used for the targets' Android version, how a row
// reads, which chosen .zip files are kept, and the hints and refusals around the assignment.
import type { ProfileRecord } from '../profiles/realProfile';
import { formatSize } from '../profiles/packMeta';
import { expectedModelName } from './packImporter';
import { poolShortage, type AssignmentResult, type PackCandidate } from './packAssignment';

export const MAX_PACK_FILES = 20;
export const MAX_PACK_BYTES = 524_288_000;
export const LIBRARY_PAGE = 500;

export interface TargetVersion {
  version: number; // 0: not known
  mixed: boolean;
}

export const libraryCandidate = (p: ProfileRecord): PackCandidate => ({
  key: `lib:${p.id}`,
  kind: 'library',
  ref: p.id,
  name: p.name,
  androidVer: Number(p.androidVer) || 0,
  useCount: Number(p.useCount) || 0,
});

// Why a library pack cannot be given to targets of this version; null when it can.
export function libraryBlock(p: Pick<ProfileRecord, 'kind' | 'enabled' | 'androidVer'>, target: number): string | null {
  if (p.kind !== 'v3_pack' || !p.enabled) return '已停用';
  const v = Number(p.androidVer) || 0;
  if (target > 0 && v > 0 && v !== target) return `安卓 ${v} ≠ 目标 ${target}`;
  if (target > 0 && !v) return '未标注安卓版本';
  return null;
}

export function libraryRowText(p: ProfileRecord): string {
  const model = p.model || p.packManifest?.model || '未解析机型';
  const v = Number(p.androidVer) || 0;
  const size = p.packSize ? formatSize(p.packSize) : '未知大小';
  return `${model} · 安卓 ${v || '?'} · ${size} · 用过 ${Number(p.useCount) || 0} 台`;
}

export const libraryOverflow = (total: number): string | null =>
  total > LIBRARY_PAGE ? `共 ${total} 个，只显示前 ${LIBRARY_PAGE} 个；用搜索缩小范围` : null;

// --- uploaded files -----------------------------------------------------------------------------------------

export interface PackFile {
  path: string;
  name: string; // file name
  sizeBytes: number;
  packModel?: string;
  packAndroidVer: number; // 0: unknown
}

export interface ProbedPack {
  path: string;
  exists?: boolean;
  sizeBytes?: number;
  packModel?: string;
  packAndroidVer?: number;
  error?: string | null;
}

const fileName = (path: string) => path.split(/[\\/]/).pop() ?? path;
const sameName = (a: string, b: string) => expectedModelName(a) === expectedModelName(b);

export const packFileCandidate = (f: PackFile): PackCandidate => ({
  key: `file:${f.path}`,
  kind: 'file',
  ref: f.path,
  name: f.name,
  androidVer: f.packAndroidVer,
  useCount: 0,
});

// Step one of adding files: each path once, .zip only, a non-empty model name, no two files of one name, at
// most 20 in all. Answers the paths to probe and the warnings.
export function screenPaths(chosen: readonly PackFile[], paths: readonly string[]): { accepted: string[]; warnings: string[] } {
  const accepted: string[] = [];
  const warnings: string[] = [];
  const taken = [...chosen.map((f) => f.path)];
  for (const path of paths) {
    if (taken.includes(path)) continue;
    const name = fileName(path);
    if (!/\.zip$/i.test(name)) warnings.push(`${name}：仅支持 .zip 机型包`);
    else if (!expectedModelName(path).trim()) warnings.push(`${name}：文件名不能为空（文件名就是盒子里的机型名）`);
    else if (taken.some((t) => sameName(t, path))) warnings.push(`${name}：与已选文件同名，盒子会互相覆盖`);
    else if (taken.length >= MAX_PACK_FILES) {
      warnings.push('最多一次选择 20 个机型包');
      break;
    } else {
      taken.push(path);
      accepted.push(path);
    }
  }
  return { accepted, warnings };
}

// Step two: a probed file is added unless missing, too large, of another version or (by now) of a taken name.
export function admitProbed(chosen: readonly PackFile[], p: ProbedPack, target: number): { file: PackFile | null; warning: string | null } {
  const name = fileName(p.path);
  if (p.exists === false) return { file: null, warning: `${name}：${p.error || '文件不存在或不可读'}` };
  const size = Number(p.sizeBytes) || 0;
  if (size > MAX_PACK_BYTES) return { file: null, warning: `${name}：超过 500 MB` };
  const v = Number(p.packAndroidVer) || 0;
  if (target > 0 && v > 0 && v !== target) return { file: null, warning: `${name}：包内安卓 ${v}，与目标安卓 ${target} 不一致` };
  if (chosen.some((f) => sameName(f.path, p.path))) return { file: null, warning: `${name}：与已选文件同名，盒子会互相覆盖` };
  const file: PackFile = { path: p.path, name, sizeBytes: size, packAndroidVer: v, ...(p.packModel ? { packModel: p.packModel } : {}) };
  return { file, warning: p.error ? `${name}：包内信息未能解析（${p.error}），仍可尝试导入` : null };
}

export const packFileText = (f: PackFile): string =>
  `${formatSize(f.sizeBytes)}${f.packModel ? ` · 包内机型 ${f.packModel}` : ''}${f.packAndroidVer ? ` · 安卓 ${f.packAndroidVer}` : ' · 版本未知'}`;

// --- hints and the confirm gate -----------------------------------------------------------------------------

export type PackSource = 'library' | 'upload';
export type LibraryMode = 'pick' | 'random';

export interface CustomState {
  source: PackSource;
  mode: LibraryMode;
  libraryLoading: boolean;
  probing: boolean;
  candidates: PackCandidate[];
  instances: number;
  allowReuse: boolean;
  target: TargetVersion;
  result: AssignmentResult;
}

export function customHint(s: CustomState): string {
  const n = s.candidates.length;
  const m = s.instances;
  if (s.source === 'library' && s.mode === 'random') {
    if (s.libraryLoading) return '正在加载真参库…';
    return n ? `将从当前筛选的 ${n} 个机型包里随机分配 ${m} 台` : '当前筛选里没有可用的 V3 机型包';
  }
  if (!n) return s.source === 'library' ? '先勾选要用的机型包' : '先选择要上传的 .zip';
  if (n === 1) return `1 个机型包将用于全部 ${m} 台`;
  if (n > m) return `已选 ${n} 个，多选了 ${n - m} 个（只用到前 ${m} 个）`;
  return `已选 ${n} 个 / ${m} 台`;
}

// The pool message: packs missing unless reuse is allowed, else how many reuse.
export function poolNotice(s: Pick<CustomState, 'result' | 'instances' | 'allowReuse'>): { error: string | null; note: string | null } {
  if (!s.result.ranOut) return { error: null, note: null };
  const error = poolShortage(s.result, s.instances, s.allowReuse);
  return error ? { error, note: null } : { error: null, note: `${s.result.reused} 台将复用机型包` };
}

// Version notices of the assignment.
export function versionNotice(s: Pick<CustomState, 'target' | 'result'>): string | null {
  if (s.target.mixed) return '所选云机镜像安卓版本不一致，无法套用同一批机型包，请分开改机';
  if (!s.result.assignments.length) return null;
  if (!s.target.version) return '未能识别云机镜像的安卓版本，无法校验机型包版本';
  if (s.result.assignments.some((a) => a.pack.androidVer > 0 && a.pack.androidVer !== s.target.version)) return '有分配的机型包与目标镜像安卓版本不一致，不能套用';
  return null;
}

// Why the custom choice cannot be confirmed yet; null when it can.
export function customRefusal(s: CustomState): string | null {
  if (s.probing) return '正在读取机型包，请稍候';
  if (s.source === 'library' && s.libraryLoading) return '正在加载真参库，请稍候';
  if (s.target.mixed) return '所选云机镜像安卓版本不一致，请分开改机';
  if (!s.result.assignments.length) return '请选择要用的机型包';
  const pool = poolNotice(s).error;
  if (pool) return pool;
  const t = s.target.version;
  const off = t ? s.result.assignments.find((a) => a.pack.androidVer > 0 && a.pack.androidVer !== t) : undefined;
  if (off) return `机型包 ${off.pack.name} 是安卓 ${off.pack.androidVer}，与目标安卓 ${t} 不一致`;
  return null;
}
