// The export and restore routines the backup and restore dialogs run, over the box API (injected, so the
// routines are tested against a fake box), with their progress trackers and the restore's fallback.
import type { HostConfig } from '../box/types';
import { ProgressTracker, groupOf, parseFrameText, LATE_IMPORT_GROUPS, type ProgressFrame, type ProgressState } from './progress';
import { failureOutcome, plannedRoute, selfDownloadUrl, type RestoreRoute } from './restorePlan';
import { isIncomplete, listedPackage, sourceInstanceName, stripPackageExtension, type BoxBackup, type Generation } from './packages';

type Frame = Record<string, unknown>;

export interface BackupBoxOps {
  exportContainer(body: unknown, onProgress: (f: Frame) => void, v2: boolean, host: HostConfig): Promise<unknown>;
  importLocal(body: unknown, host: HostConfig, onProgress: (f: Frame) => void): Promise<unknown>;
  importContainerByUrl(body: unknown, v2: boolean, host: HostConfig, onProgress: (f: Frame) => void): Promise<unknown>;
  importBackupStream(
    req: { host: HostConfig; v2: boolean; filePath: string; filename: string; options?: Record<string, unknown>; transferId: string },
    onProgress?: (m: unknown) => void,
    onFrame?: (block: string) => void,
  ): Promise<{ name?: string }>;
  clearBackupTransfer(transferId: string): Promise<void>;
  bootStatus(name: string, opts: { host: HostConfig; isBlock?: boolean; timeoutSec?: number }): Promise<{ bootStatus: number } | null | undefined>;
  // The box's backup store, read before an export so that a package the export made can be told apart later.
  listBackups?(name: string | null, host: HostConfig, opts: { timeoutMs: number }): Promise<{ list?: BoxBackup[] } | null | undefined>;
}

export const EXPORT_NO_COMPLETE = '导出流已结束但没有收到完成帧，请到备份库确认';
export const EXPORT_CUT = '与盒子的连接在备份结束前断开，盒子可能已做完这次备份：结果未知，请到备份中心核对是否已有这个备份包';
export const IMPORT_NO_COMPLETE = '进度流结束但没有收到完成事件（盒子可能已中途失败，请到云机列表核对）';

export function newTransferId(): string {
  try {
    return crypto.randomUUID();
  } catch {
    return `backup-${Date.now()}-${Math.random().toString(36).slice(2, 10).padEnd(8, '0')}`;
  }
}

// What identifies the package an export makes: the name asked for, else the box's automatic name for the
// instance, and the store as it was before (a package counts when it is new there or was written again).
// `ended`: the box closed the stream itself, so its store already shows whether the package was made.
export interface ExportLookup {
  instance: string;
  exportName?: string;
  before: BoxBackup[] | null;
  ended?: boolean;
}

// An export whose end the console did not see: the box may have stored the package or not.
export class ExportUnknownError extends Error {
  readonly outcomeUnknown = true;
  constructor(
    message: string,
    readonly lookup: ExportLookup,
  ) {
    super(message);
  }
}

export const isOutcomeUnknown = (e: unknown): e is ExportUnknownError => !!(e as { outcomeUnknown?: boolean } | null)?.outcomeUnknown;

const STORE_READ_MS = 5000;

export async function exportRoutine(
  ops: BackupBoxOps,
  input: { host: HostConfig; phone: { name: string; androidType?: string }; exportName?: string; onState?: (s: ProgressState) => void },
  now: () => number = Date.now,
): Promise<{ exportName: string; elapsedMs: number }> {
  const before = ops.listBackups
    ? await ops.listBackups(null, input.host, { timeoutMs: STORE_READ_MS }).then(
        (r) => r?.list ?? [],
        () => null,
      )
    : null;
  const lookup: ExportLookup = { instance: input.phone.name, exportName: input.exportName, before };
  const tracker = new ProgressTracker('export', now);
  let done: string | null = null;
  let frames = 0;
  const body: Record<string, unknown> = { name: input.phone.name };
  if (input.exportName) body.exportName = input.exportName;
  try {
    await ops.exportContainer(
      body,
      (f) => {
        frames += 1;
        input.onState?.({ ...tracker.apply(f as ProgressFrame) });
        if (f.stage === 'complete') done = String(f.exportName ?? input.exportName ?? '');
      },
      input.phone.androidType !== 'V3',
      input.host,
    );
  } catch (e) {
    const cut = !!(e as { boxTransport?: boolean } | null)?.boxTransport;
    // A connection that broke after the completion frame changes nothing.
    if (!cut || done === null) {
      // The box began (it sent progress) and then the connection broke: the box goes on without the console.
      if (cut && frames > 0) throw new ExportUnknownError(EXPORT_CUT, lookup);
      throw e;
    }
  }
  if (done === null) throw new ExportUnknownError(EXPORT_NO_COMPLETE, { ...lookup, ended: true });
  return { exportName: done, elapsedMs: tracker.finish().elapsedMs };
}

// The package an export of unknown outcome made, in the store as listed now, or null.
export function exportedPackage(lookup: ExportLookup, list: BoxBackup[]): BoxBackup | null {
  const fresh = (b: BoxBackup) => {
    if (!lookup.before) return !!lookup.exportName;
    const old = lookup.before.find((o) => o.name === b.name);
    return !old || Number(old.mtimestamp) !== Number(b.mtimestamp);
  };
  const ours = (b: BoxBackup) => (lookup.exportName ? listedPackage(lookup.exportName, [b.name]) : sourceInstanceName(b.name) === lookup.instance);
  return list.find((b) => ours(b) && !isIncomplete(b.name, String(b.size ?? '')) && fresh(b)) ?? null;
}

export const SETTLE_EVERY_MS = 3000;
export const SETTLE_LIMIT_MS = 5 * 60 * 1000;

// Reads the box's store until the package of an export of unknown outcome shows (its name, without the
// extension), while `alive` holds and for at most `limitMs`; a box that does not answer is simply asked again.
// After a stream the box ended itself, its first answer decides.
export async function settleExport(
  ops: Required<Pick<BackupBoxOps, 'listBackups'>>,
  host: HostConfig,
  lookup: ExportLookup,
  opts: { alive: () => boolean; limitMs?: number; clock?: { now: () => number; sleep: (ms: number) => Promise<void> } },
): Promise<string | null> {
  const clock = opts.clock ?? realClock;
  const end = clock.now() + (opts.limitMs ?? SETTLE_LIMIT_MS);
  while (opts.alive()) {
    const list = await ops.listBackups(null, host, { timeoutMs: STORE_READ_MS }).then(
      (r) => r?.list ?? null,
      () => null,
    );
    const hit = list && opts.alive() ? exportedPackage(lookup, list) : null;
    if (hit) return stripPackageExtension(hit.name);
    if (list && lookup.ended) return null;
    if (clock.now() + SETTLE_EVERY_MS > end) return null;
    await clock.sleep(SETTLE_EVERY_MS);
  }
  return null;
}

export type BootState = 'ready' | 'booting' | 'unknown';

// `ready` once the box says booted; `unknown` when a check fails; `booting` after the limit (0: one check).
export async function waitForBoot(
  ops: Pick<BackupBoxOps, 'bootStatus'>,
  host: HostConfig,
  name: string,
  limitMs: number,
  clock: { now: () => number; sleep: (ms: number) => Promise<void> } = realClock,
): Promise<BootState> {
  const end = clock.now() + limitMs;
  for (;;) {
    try {
      const r = await ops.bootStatus(name, { host, isBlock: false });
      if (Number(r?.bootStatus) === 200) return 'ready';
    } catch {
      return 'unknown';
    }
    if (clock.now() + 2000 > end) return 'booting';
    await clock.sleep(2000);
  }
}

export const realClock = { now: () => Date.now(), sleep: (ms: number) => new Promise<void>((r) => setTimeout(r, ms)) };

export class NeedsUploadError extends Error {
  readonly needsUpload = true;
}

export interface RestoreInput {
  host: HostConfig;
  generation: Generation;
  packageName: string;
  indexNum: number;
  options: { keepMac: boolean; keepPorts: boolean; start: boolean };
  name?: string;
  location: 'local' | 'box';
  localPath?: string;
  transferId?: string;
  waitForBootMs: number;
  onState?: (s: ProgressState) => void;
  onRoute?: (route: RestoreRoute, changed: boolean) => void;
  onWarning?: (text: string) => void;
}

export interface RestoreResult {
  name: string | null;
  route: RestoreRoute;
  fellBack: boolean;
  boot: BootState;
}

export async function restoreRoutine(
  ops: BackupBoxOps,
  input: RestoreInput,
  clock: { now: () => number; sleep: (ms: number) => Promise<void> } = realClock,
): Promise<RestoreResult> {
  const planned = plannedRoute(input.location, input.generation);
  const runRoute = async (route: RestoreRoute) => {
    input.onRoute?.(route, route !== planned);
    const tracker = new ProgressTracker('import', clock.now);
    let completed = false;
    let name: string | null = null;
    let boxBegan = false;
    const onFrame = (f: Frame) => {
      const group = groupOf('import', String(f.stage ?? ''));
      if (group && LATE_IMPORT_GROUPS.has(group)) boxBegan = true;
      input.onState?.({ ...tracker.apply(f as ProgressFrame) });
      if (f.stage === 'complete') {
        completed = true;
        if (typeof f.name === 'string' && f.name) name = f.name;
      }
    };
    const body: Record<string, unknown> = { indexNum: input.indexNum, ...input.options };
    if (input.name) body.name = input.name;
    try {
      if (route === 'import-local') {
        await ops.importLocal({ backupName: input.packageName, ...body }, input.host, onFrame);
      } else if (route === 'import-by-url') {
        await ops.importContainerByUrl({ url: selfDownloadUrl(input.host.port, input.packageName), ...body }, input.generation === 'v2', input.host, onFrame);
      } else {
        const transferId = input.transferId ?? newTransferId();
        try {
          const reply = await ops.importBackupStream(
            {
              host: input.host,
              v2: input.generation === 'v2',
              filePath: input.localPath ?? '',
              filename: input.packageName,
              options: { indexNum: input.indexNum, ...(input.name ? { name: input.name } : {}), ...input.options },
              transferId,
            },
            (m) => {
              const p = m as { transferred?: number; total?: number; speedBps?: number };
              onFrame({ stage: 'upload', current: p.transferred, total: p.total, speed: p.speedBps && p.speedBps > 0 ? p.speedBps / 1048576 : undefined });
            },
            (text) => {
              const f = parseFrameText(text);
              if (f) onFrame(f as Frame);
            },
          );
          if (reply?.name) name = reply.name;
        } finally {
          await ops.clearBackupTransfer(transferId).catch(() => {});
        }
      }
    } catch (e) {
      throw Object.assign(e instanceof Error ? e : new Error(String(e)), { boxBegan });
    }
    if (!completed) throw Object.assign(new Error(IMPORT_NO_COMPLETE), { boxBegan });
    return name;
  };

  let route = planned;
  let fellBack = false;
  let name: string | null;
  try {
    name = await runRoute(planned);
  } catch (e) {
    const text = (e as Error).message ?? String(e);
    const outcome = failureOutcome(planned, text, !!(e as { boxBegan?: boolean }).boxBegan, !!input.localPath);
    if (outcome === 'fail') throw e;
    if (outcome === 'needs-upload') throw new NeedsUploadError(text);
    route = 'upload';
    fellBack = true;
    name = await runRoute('upload');
  }
  const known = name ?? input.name ?? null;
  const boot: BootState = known ? await waitForBoot(ops, input.host, known, input.waitForBootMs, clock) : 'unknown';
  return { name: known, route, fellBack, boot };
}
