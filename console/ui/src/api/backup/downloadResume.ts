// Which package a ".part" file in a download folder belongs to. The console resumes any ".part" of the same
// name; after the box overwrote a package of that name (a same-name backup) or for a package of another box,
// old bytes plus new would be renamed complete. So each download records its box, name, mtimestamp and size,
// and a partial is resumed only for that very package; otherwise it is removed and the download starts over.
import { safeStorage } from './packageMeta';

export const PARTIALS_KEY = 'vornale.backup.partials.v1';

export interface PartialOrigin {
  box: string;
  name: string;
  mtimestamp: number;
  size: string;
}

export type PartialTable = Record<string, PartialOrigin>;

export type ResumeDecision = 'fresh' | 'resume' | 'restart';

const folderKey = (dir: string, name: string) => `${dir.replace(/[\\/]+$/, '')}/${name}`;

// `hasPartial`: the folder holds "<name>.part"; `origin`: what was recorded when it was started.
export function resumeDecision(hasPartial: boolean, origin: PartialOrigin | undefined, target: PartialOrigin): ResumeDecision {
  if (!hasPartial) return 'fresh';
  if (!origin) return 'restart';
  const same =
    origin.box === target.box &&
    origin.name === target.name &&
    Number(origin.mtimestamp) === Number(target.mtimestamp) &&
    String(origin.size) === String(target.size);
  return same ? 'resume' : 'restart';
}

export function parsePartials(text: string | null): PartialTable {
  if (!text) return {};
  try {
    const v = JSON.parse(text);
    if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
    const out: PartialTable = {};
    for (const [k, o] of Object.entries(v as Record<string, unknown>)) {
      const r = o as Partial<PartialOrigin> | null;
      if (r && typeof r.box === 'string' && typeof r.name === 'string' && Number.isFinite(Number(r.mtimestamp)))
        out[k] = { box: r.box, name: r.name, mtimestamp: Number(r.mtimestamp), size: String(r.size ?? '') };
    }
    return out;
  } catch {
    return {};
  }
}

export class PartialRecords {
  constructor(private readonly storage: Pick<Storage, 'getItem' | 'setItem'> | null = safeStorage()) {}

  private read(): PartialTable {
    try {
      return parsePartials(this.storage?.getItem(PARTIALS_KEY) ?? null);
    } catch {
      return {};
    }
  }

  private write(t: PartialTable): void {
    try {
      this.storage?.setItem(PARTIALS_KEY, JSON.stringify(t));
    } catch {
      /* without the record the next resume starts over, which is safe */
    }
  }

  get(dir: string, name: string): PartialOrigin | undefined {
    return this.read()[folderKey(dir, name)];
  }

  started(dir: string, origin: PartialOrigin): void {
    this.write({ ...this.read(), [folderKey(dir, origin.name)]: origin });
  }

  // The download finished, or its partial was removed.
  forget(dir: string, name: string): void {
    const t = this.read();
    delete t[folderKey(dir, name)];
    this.write(t);
  }
}
