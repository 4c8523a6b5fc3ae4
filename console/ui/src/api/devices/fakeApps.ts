// Fake and simulated app lists: reading back a V3 instance's list, cutting a write into batches, and the V2
// simulated-app wire form.

export interface FakeApp {
  action: string;
  appLabel: string;
  packageName: string;
  versionCode: number;
  versionName: string;
  uid?: number;
  firstInstallTime?: number;
  lastUpdateTime?: number;
  basesize?: number;
  flags?: number;
  privateFlags?: number;
  sourceDir?: string;
}

export interface FakeAppWriteSet {
  fakeapps?: Record<string, unknown>[];
  systemapps?: Record<string, unknown>[];
  clear?: boolean;
}

export interface SimApp {
  label: string;
  pkg: string;
  versionCode: number | string;
  versionName: string;
}

export const FAKE_APP_BATCH = 50;
const NUMBER_FIELDS = ['uid', 'firstInstallTime', 'lastUpdateTime', 'basesize', 'flags', 'privateFlags'] as const;

const asText = (v: unknown): string | undefined => (typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : undefined);
function asNumber(v: unknown): number | undefined {
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  if (typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v))) return Number(v);
  return undefined;
}

// One entry as read back; null for anything that is not an object with a package name.
export function normalizeFakeApp(raw: unknown): FakeApp | null {
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  const packageName = asText(r.packageName) ?? asText(r.pkg) ?? '';
  if (!packageName) return null;
  const app: FakeApp = {
    action: asText(r.action) || 'append',
    appLabel: asText(r.appLabel) ?? asText(r.label) ?? packageName,
    packageName,
    versionCode: asNumber(r.VersionCode) ?? asNumber(r.versionCode) ?? 0,
    versionName: asText(r.VersionName) ?? asText(r.versionName) ?? '',
  };
  for (const k of NUMBER_FIELDS) {
    const v = asNumber(r[k]);
    if (v !== undefined) app[k] = v;
  }
  const dir = asText(r.sourceDir);
  if (dir !== undefined) app.sourceDir = dir;
  return app;
}

export interface FakeAppBatch {
  fakeapps: Record<string, unknown>[];
  systemapps: Record<string, unknown>[];
  clear: boolean;
}

// Batches of at most 50: fake apps first, the room left filled with system apps; only the first clears.
export function fakeAppBatches(set: FakeAppWriteSet): FakeAppBatch[] {
  const fake = [...(set.fakeapps ?? [])];
  const system = [...(set.systemapps ?? [])];
  const batches: FakeAppBatch[] = [];
  while (fake.length || system.length) {
    const f = fake.splice(0, FAKE_APP_BATCH);
    const s = system.splice(0, FAKE_APP_BATCH - f.length);
    batches.push({ fakeapps: f, systemapps: s, clear: false });
  }
  if (set.clear) {
    if (!batches.length) batches.push({ fakeapps: [], systemapps: [], clear: true });
    batches[0].clear = true;
  }
  return batches;
}

export function fakeAppForm(b: FakeAppBatch): URLSearchParams {
  const form = new URLSearchParams();
  form.append('cmd', '24');
  if (b.fakeapps.length) form.append('fakeapps', JSON.stringify(b.fakeapps));
  if (b.systemapps.length) form.append('systemapps', JSON.stringify(b.systemapps));
  if (b.clear) form.append('clear', '1');
  return form;
}

export const encodeAppSimList = (apps: SimApp[]): string =>
  JSON.stringify(apps.map((a) => ({ flags: 0, label: a.label, pkg: a.pkg, versionCode: a.versionCode, versionName: a.versionName })));
