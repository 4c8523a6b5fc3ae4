// The JSON editor's form view and save: which keys the form edits, bulk and single generation with their
// marks, and the library input of a save (also of "仍然新建一条").
import { checkJson } from './payloadJson';
import { deriveMeta } from './editorState';
import { generateField, ruleOf, smallPoolWarning, type GenerateContext } from './generators';
import type { ProfileRecord, UpsertV2Input } from './realProfile';

export type FieldSources = Record<string, 'generated' | 'manual'>;

export const SAMPLE_KEYS = ['androidId', 'imei', 'imsi', 'iccid', 'seriesNum', 'btaddr', 'btname', 'wifiMac', 'wifiName', 'oaid', 'aaid', 'vaid'];
export const SAMPLE_TEXT = JSON.stringify(Object.fromEntries(SAMPLE_KEYS.map((k) => [k, ''])), null, 2);

/** The form of an object text: its text-valued keys in order, and the keys the form leaves alone. */
export function formOf(text: string): { fields: Record<string, string>; otherKeys: string[] } | null {
  const c = checkJson(text);
  if (!c.ok || !c.isObject) return null;
  const fields: Record<string, string> = {};
  const otherKeys: string[] = [];
  for (const [k, v] of Object.entries(c.value as Record<string, unknown>)) {
    if (typeof v === 'string') fields[k] = v;
    else otherKeys.push(k);
  }
  return { fields, otherKeys };
}

export interface BulkResult {
  fields: Record<string, string>;
  sources: FieldSources;
  generated: number;
  message: string | null;
}

/** Generates every rule key of the form, except hand-edited ones unless they are included. */
export function generateAll(fields: Record<string, string>, handEdited: Set<string>, sources: FieldSources, includeHand: boolean, ctx: GenerateContext): BulkResult {
  const out = { ...fields };
  const marks = { ...sources };
  let generated = 0;
  for (const key of Object.keys(fields)) {
    if (!ruleOf(key)) continue;
    if (handEdited.has(key) && !includeHand) {
      marks[key] = 'manual';
      continue;
    }
    const v = generateField(key, ctx);
    if (v === undefined) continue;
    out[key] = v;
    marks[key] = 'generated';
    generated++;
  }
  return { fields: out, sources: marks, generated, message: generated ? null : '没有可随机的新字段' };
}

/** The random bar's text and warning. */
export function randomBar(fields: Record<string, string>, handEdited: Set<string>, brand: string, region: string): { label: string; warning: string } {
  const ruled = Object.keys(fields).filter((k) => ruleOf(k));
  const toGenerate = ruled.filter((k) => !handEdited.has(k));
  const skipped = ruled.length - toGenerate.length;
  return {
    label: ` 🎲 随机${toGenerate.length} / ${ruled.length} 键 ${skipped ? `· 跳过 ${skipped} 个手改` : ''}`,
    warning: smallPoolWarning(toGenerate, brand, region),
  };
}

export interface EditorDraft {
  text: string;
  name: string;
  tags: string[];
  note: string;
  sources: FieldSources;
}

const withoutEmpty = (s: FieldSources) => (Object.keys(s).length ? s : undefined);

/** The save's library input (the text was checked to be an object before). */
export function saveInput(row: ProfileRecord | null, d: EditorDraft): UpsertV2Input {
  const c = checkJson(d.text);
  const meta = deriveMeta(d.text);
  const note = d.note.trim();
  const input: UpsertV2Input = {
    ...(row ? { id: row.id } : {}),
    name: d.name.trim() || `未命名参数-${c.keyCount}键`,
    tags: d.tags,
    ...(note ? { note } : {}),
    source: row?.source || 'manual',
    customJson: d.text.trim(),
    ...(row?.devdataJson ? { devdataJson: row.devdataJson } : {}),
    payloadFormat: 'json',
    ...(withoutEmpty(d.sources) ? { fieldSources: d.sources } : {}),
    importExt: row?.importExt || 'json',
    ...(row?.detectBasis ? { detectBasis: row.detectBasis } : {}),
    androidVer: meta.androidVer ?? row?.androidVer ?? 0,
  };
  const brand = meta.brand ?? row?.brand ?? undefined;
  const model = meta.model ?? row?.model ?? undefined;
  if (brand) input.brand = brand;
  if (model) input.model = model;
  return input;
}

/**
 * "仍然新建一条": the first save's fields without `id`, plus `allowDuplicate`, so the note, source, device
 * data and derived metadata typed or read for the first save are kept.
 */
export function duplicateInput(first: UpsertV2Input, typedName: string): UpsertV2Input {
  const rest: UpsertV2Input = { ...first };
  delete rest.id;
  return { ...rest, name: typedName.trim() || '未命名参数', allowDuplicate: true };
}
