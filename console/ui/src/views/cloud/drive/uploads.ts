// The upload drawer's entries: one per file, fed by the console's upload messages and reconciled with its
// result. A path is never uploaded twice at the same time.

export type UploadStatus = 'waiting' | 'uploading' | 'done' | 'failed';

export interface UploadEntry {
  uid: number;
  id: string | null;
  path: string;
  name: string;
  status: UploadStatus;
  transferred: number;
  total: number;
  error: string;
  duplicate: boolean;
}

export interface UploadMessage {
  type: string;
  id?: string;
  path?: string;
  name?: string;
  total?: number;
  transferred?: number;
  size?: number;
  duplicate?: boolean;
  error?: string;
  category?: string;
}

export interface UploadResult {
  id?: string;
  path?: string;
  name?: string;
  size?: number;
  duplicate?: boolean;
  error?: string | null;
}

export const lastPart = (path: string): string => path.split(/[\\/]/).filter(Boolean).pop() ?? '';

export class UploadBook {
  entries: UploadEntry[] = [];
  private uid = 0;
  private readonly active = new Set<string>();

  // The paths of this request that may start now (distinct, not already uploading); they are marked.
  claim(paths: string[]): string[] {
    const fresh = [...new Set(paths)].filter((p) => !this.active.has(p));
    fresh.forEach((p) => this.active.add(p));
    return fresh;
  }

  release(paths: string[]): void {
    paths.forEach((p) => this.active.delete(p));
  }

  get running(): boolean {
    return this.active.size > 0;
  }

  private add(fields: Partial<UploadEntry> & { path: string }): UploadEntry {
    const e: UploadEntry = {
      uid: ++this.uid,
      id: null,
      name: fields.name || lastPart(fields.path) || fields.path || '未知文件',
      status: 'waiting',
      transferred: 0,
      total: 0,
      error: '',
      duplicate: false,
      ...fields,
    };
    this.entries.push(e);
    return e;
  }

  private byId(id: string | undefined): UploadEntry | undefined {
    return id ? this.entries.find((e) => e.id === id) : undefined;
  }

  apply(m: UploadMessage): void {
    if (m.type === 'start') {
      if (!m.id) return;
      const path = m.path ?? '';
      this.add({ id: m.id, path, name: m.name || lastPart(path) || path, status: 'uploading', total: Number(m.total) || 0 });
    } else if (m.type === 'progress') {
      const e = this.byId(m.id);
      if (!e) return;
      e.transferred = Number(m.transferred) || 0;
      if (m.total !== undefined) e.total = Number(m.total) || 0;
    } else if (m.type === 'done') {
      const e = this.byId(m.id);
      if (!e) return;
      e.status = 'done';
      e.transferred = e.total = Number(m.size) || 0;
      e.duplicate = !!m.duplicate;
    } else if (m.type === 'failed') {
      const e = this.byId(m.id);
      if (e) {
        e.status = 'failed';
        e.error = m.error ?? '';
      } else if (!m.id) {
        const path = m.path ?? '';
        this.add({ path, name: m.name || lastPart(path) || path || '未知文件', status: 'failed', error: m.error ?? '' });
      }
    }
  }

  // The call's answer: one result per file.
  reconcile(results: UploadResult[]): void {
    for (const r of results) {
      let e = this.byId(r.id) ?? this.entries.find((x) => r.path && x.path === r.path && x.status !== 'done' && x.status !== 'failed');
      if (!e) e = this.add({ id: r.id ?? null, path: r.path ?? '', name: r.name || lastPart(r.path ?? '') });
      const failed = !!r.error;
      e.status = failed ? 'failed' : 'done';
      if (failed) e.error = String(r.error);
      e.duplicate = !!r.duplicate;
      if (r.size !== undefined && r.size !== null) e.total = Number(r.size) || 0;
      if (!failed) e.transferred = e.total;
    }
  }

  // The call failed: what still waits fails with its text; with no entry yet, one failed entry per path.
  failAll(paths: string[], error: string, entriesBefore: number): void {
    const mine = this.entries.slice(entriesBefore);
    if (!mine.length) {
      paths.forEach((p) => this.add({ path: p, status: 'failed', error }));
      return;
    }
    for (const e of mine) {
      if (e.status === 'waiting' || e.status === 'uploading') {
        e.status = 'failed';
        e.error = error;
      }
    }
  }

  remove(uid: number): void {
    this.entries = this.entries.filter((e) => e.uid !== uid);
  }

  clearDone(): void {
    this.entries = this.entries.filter((e) => e.status !== 'done');
  }

  counts(): { all: number; active: number; done: number; failed: number } {
    const c = { all: this.entries.length, active: 0, done: 0, failed: 0 };
    for (const e of this.entries) {
      if (e.status === 'done') c.done++;
      else if (e.status === 'failed') c.failed++;
      else c.active++;
    }
    return c;
  }
}

export const UPLOAD_STATUS_TEXT: Record<UploadStatus, string> = {
  waiting: '等待中',
  uploading: '上传中',
  done: '上传成功',
  failed: '上传失败',
};
