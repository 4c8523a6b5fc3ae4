// Progress of one export or import as the box reports it in frames: step groups with weights, a percent that
// never goes back, bytes, speed and the time estimates. The clock is injected so tests and pages share one.

export type ProgressKind = 'export' | 'import';

export interface ProgressFrame {
  stage?: string;
  msg?: string;
  current?: number;
  total?: number;
  progress?: number;
  speed?: number;
  name?: string;
  exportName?: string;
}

export interface ProgressState {
  percent: number;
  indeterminate: boolean;
  group: string;
  stage: string;
  msg: string;
  doneBytes: number | null;
  totalBytes: number | null;
  speedMbps: number | null;
  elapsedMs: number;
  remainingMs: number | null;
}

interface Group {
  weight: number;
  base: number;
  stages: string[];
}

export const EXPORT_GROUPS: Record<string, Group> = {
  prepare: { weight: 20, base: 0, stages: ['config', 'snapshot', 'pause', 'sync', 'unpause', 'e2fsck', 'resize2fs'] },
  compress: { weight: 50, base: 20, stages: ['gzip'] },
  pack: { weight: 28, base: 70, stages: ['collect', 'pack'] },
  done: { weight: 2, base: 98, stages: ['complete'] },
};

export const IMPORT_GROUPS: Record<string, Group> = {
  fetch: { weight: 24, base: 0, stages: ['upload'] },
  verify: { weight: 10, base: 24, stages: ['verify'] },
  extract: { weight: 10, base: 34, stages: ['extract'] },
  restore: { weight: 48, base: 44, stages: ['restore', 'gunzip', 'e2fsck', 'resize2fs'] },
  start: { weight: 8, base: 92, stages: ['start'] },
  done: { weight: 0, base: 100, stages: ['complete'] },
};

const PREPARE_FRACTION: Record<string, number> = {
  config: 0.1,
  snapshot: 0.35,
  pause: 0.5,
  sync: 0.55,
  unpause: 0.65,
  e2fsck: 0.75,
  resize2fs: 0.9,
};
const PREPARE_INDETERMINATE = new Set(['snapshot', 'resize2fs']);

export function groupOf(kind: ProgressKind, stage: string | undefined): string | null {
  const groups = kind === 'export' ? EXPORT_GROUPS : IMPORT_GROUPS;
  for (const [name, g] of Object.entries(groups)) if (stage && g.stages.includes(stage)) return name;
  return null;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export class ProgressTracker {
  readonly state: ProgressState;
  private readonly startedAt: number;

  constructor(
    readonly kind: ProgressKind,
    private readonly now: () => number = Date.now,
  ) {
    this.startedAt = now();
    this.state = {
      percent: 0,
      indeterminate: false,
      group: kind === 'export' ? 'prepare' : 'fetch',
      stage: '',
      msg: '',
      doneBytes: null,
      totalBytes: null,
      speedMbps: null,
      elapsedMs: 0,
      remainingMs: null,
    };
  }

  apply(frame: ProgressFrame): ProgressState {
    const group = groupOf(this.kind, frame.stage);
    if (!group) return this.state;
    const s = this.state;
    s.group = group;
    s.stage = String(frame.stage);
    s.msg = typeof frame.msg === 'string' ? frame.msg : '';
    s.doneBytes = finite(frame.current) && frame.current >= 0 ? frame.current : null;
    s.totalBytes = finite(frame.total) && frame.total > 0 ? frame.total : null;
    const ratio = s.doneBytes !== null && s.totalBytes !== null ? Math.min(1, s.doneBytes / s.totalBytes) : null;
    if (this.kind === 'export') this.exportPercent(group, s.stage, ratio);
    else this.importPercent(group, s.stage, ratio, frame.progress);
    s.speedMbps = finite(frame.speed) && frame.speed > 0 ? frame.speed : null;
    s.elapsedMs = this.now() - this.startedAt;
    s.remainingMs = this.estimate();
    return s;
  }

  finish(): ProgressState {
    this.state.elapsedMs = this.now() - this.startedAt;
    this.state.remainingMs = null;
    return this.state;
  }

  private raise(group: Group, fraction: number): void {
    this.state.percent = Math.max(this.state.percent, Math.min(99, Math.round(group.base + group.weight * fraction)));
  }

  private exportPercent(group: string, stage: string, ratio: number | null): void {
    const s = this.state;
    if (group === 'done') {
      s.percent = 100;
      s.indeterminate = false;
      return;
    }
    let fraction: number;
    if (group === 'prepare') {
      fraction = PREPARE_FRACTION[stage];
      s.indeterminate = PREPARE_INDETERMINATE.has(stage);
    } else if (group === 'pack') {
      if (stage === 'collect') {
        fraction = 0.3;
        s.indeterminate = false;
      } else {
        fraction = ratio === null ? 0.4 : 0.4 + 0.6 * ratio;
        s.indeterminate = ratio === null;
      }
    } else {
      fraction = ratio ?? 0;
      s.indeterminate = ratio === null;
    }
    this.raise(EXPORT_GROUPS[group], fraction);
  }

  private importPercent(group: string, stage: string, ratio: number | null, progress: number | undefined): void {
    const s = this.state;
    if (group === 'done') {
      s.percent = 100;
      s.indeterminate = false;
      return;
    }
    if (stage === 'e2fsck' || stage === 'resize2fs') {
      const r = IMPORT_GROUPS.restore;
      s.percent = Math.max(s.percent, r.base + r.weight);
      s.indeterminate = false;
      return;
    }
    const byProgress = finite(progress) && progress >= 0 ? Math.min(1, progress / 100) : null;
    let fraction: number | null;
    if (group === 'restore') fraction = ratio;
    else if (group === 'fetch') fraction = ratio ?? byProgress;
    else fraction = byProgress;
    s.indeterminate = fraction === null;
    this.raise(IMPORT_GROUPS[group], fraction ?? 0);
  }

  private estimate(): number | null {
    const s = this.state;
    if (s.speedMbps !== null && s.doneBytes !== null && s.totalBytes !== null && s.totalBytes - s.doneBytes > 0)
      return Math.round(((s.totalBytes - s.doneBytes) / (1048576 * s.speedMbps)) * 1000);
    if (s.percent > 0 && s.percent < 100 && s.elapsedMs > 0) return Math.round((s.elapsedMs * (100 - s.percent)) / s.percent);
    return null;
  }
}

// Frames that show the box already works on the package: from here on a restore must not be sent again.
export const LATE_IMPORT_GROUPS = new Set(['extract', 'restore', 'start', 'done']);

// "<m> 分 <s> 秒" from one minute on, else "<s> 秒" (seconds rounded).
export function formatDuration(ms: number): string {
  const total = Math.max(0, Math.round(ms / 1000));
  const m = Math.floor(total / 60);
  const sec = total % 60;
  return m > 0 ? `${m} 分 ${sec} 秒` : `${sec} 秒`;
}

// Frame text of the console's import stream: the "data:" lines joined and read as JSON; null when it does not.
export function parseFrameText(text: string): ProgressFrame | null {
  const data = text
    .split(/\r?\n/)
    .filter((l) => l.startsWith('data:'))
    .map((l) => l.slice(5).trim())
    .join('');
  if (!data) return null;
  try {
    const v = JSON.parse(data);
    return v && typeof v === 'object' ? (v as ProgressFrame) : null;
  } catch {
    return null;
  }
}
