// Local notes and image generations of backup packages, per box and package, kept in the page's storage.
// Reading or writing never fails the page: an unreadable value reads as empty, a failed write is dropped.
import type { PackageMeta } from './packages';

export const META_KEY = 'vornale.backup.meta.v1';

export type MetaTable = Record<string, Record<string, PackageMeta>>;

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

// Keeps only objects, non-empty notes and the generations "v2"/"v3"; entries left empty are dropped.
export function normaliseMeta(value: unknown): MetaTable {
  const out: MetaTable = {};
  if (!isObject(value)) return out;
  for (const [box, packages] of Object.entries(value)) {
    if (!isObject(packages)) continue;
    const kept: Record<string, PackageMeta> = {};
    for (const [name, entry] of Object.entries(packages)) {
      if (!isObject(entry)) continue;
      const meta: PackageMeta = {};
      if (typeof entry.note === 'string' && entry.note !== '') meta.note = entry.note;
      if (entry.generation === 'v2' || entry.generation === 'v3') meta.generation = entry.generation;
      if (meta.note !== undefined || meta.generation !== undefined) kept[name] = meta;
    }
    if (Object.keys(kept).length) out[box] = kept;
  }
  return out;
}

export function parseMeta(text: string | null): MetaTable {
  if (!text) return {};
  try {
    return normaliseMeta(JSON.parse(text));
  } catch {
    return {};
  }
}

function update(table: MetaTable, box: string, name: string, change: (m: PackageMeta) => PackageMeta): MetaTable {
  const next: MetaTable = { ...table, [box]: { ...(table[box] ?? {}) } };
  const changed = change({ ...(next[box][name] ?? {}) });
  const meta: PackageMeta = {};
  if (changed.note !== undefined) meta.note = changed.note;
  if (changed.generation !== undefined) meta.generation = changed.generation;
  if (meta.note === undefined && meta.generation === undefined) delete next[box][name];
  else next[box][name] = meta;
  if (!Object.keys(next[box]).length) delete next[box];
  return next;
}

// A note of only spaces removes the note and keeps a recorded generation.
export function withNote(table: MetaTable, box: string, name: string, note: string): MetaTable {
  const trimmed = note.trim();
  return update(table, box, name, ({ generation }) => (trimmed ? { note: trimmed, generation } : { generation }));
}

export const withGeneration = (table: MetaTable, box: string, name: string, generation: 'v2' | 'v3'): MetaTable =>
  update(table, box, name, (m) => ({ ...m, generation }));

export const withoutPackage = (table: MetaTable, box: string, name: string): MetaTable => update(table, box, name, () => ({}));

export function readMeta(storage: Pick<Storage, 'getItem'> | null = safeStorage()): MetaTable {
  try {
    return parseMeta(storage?.getItem(META_KEY) ?? null);
  } catch {
    return {};
  }
}

export function writeMeta(table: MetaTable, storage: Pick<Storage, 'setItem'> | null = safeStorage()): void {
  try {
    storage?.setItem(META_KEY, JSON.stringify(table));
  } catch {
    /* the note stays for this page's life */
  }
}

export function safeStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}
