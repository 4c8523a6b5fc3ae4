// Brings model packs into boxes for one batch of custom model changes: one import per box and pack, all imports
// in turn, and the local model name under which the box lists the pack once it shows up.
import type { PackCandidate } from './packAssignment';

export interface PackBox {
  key: string; // what tells boxes apart (address and port)
}

export interface PackImporterDeps<B extends PackBox> {
  importPack: (box: B, zipPath: string) => Promise<string>; // the box's reply text
  localModels: (box: B) => Promise<string[]>;
  exportPack: (libraryId: string) => Promise<string | null>; // a file path, or none
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
}

export const POLL_MS = 500;
export const GIVE_UP_MS = 5000;
export const MAX_POLLS = 100;

// The box names an imported pack after its file name, without folders and ".zip" in any case.
export const expectedModelName = (path: string) => path.split(/[\\/]/).pop()!.replace(/\.zip$/i, '');

export function reportedModelName(reply: string): string | null {
  try {
    const name = (JSON.parse(reply) as { data?: { name?: unknown } } | null)?.data?.name;
    return typeof name === 'string' && name.trim() ? name.trim() : null;
  } catch {
    return null;
  }
}

// Which listed name is the imported pack, if any yet.
export function importedName(listed: string[], expected: string, reported: string | null, before: string[] | null): string | null {
  if (reported) return listed.includes(reported) ? reported : null;
  if (listed.includes(expected)) return expected;
  if (!before) return null;
  const fresh = listed.filter((n) => !before.includes(n) && n.startsWith(`${expected}_`));
  return fresh.length === 1 ? fresh[0] : null;
}

export function createPackImporter<B extends PackBox>(deps: PackImporterDeps<B>) {
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const now = deps.now ?? (() => Date.now());
  const shared = new Map<string, Promise<string>>();
  let queue: Promise<unknown> = Promise.resolve();

  async function fileOf(pack: PackCandidate): Promise<string> {
    if (pack.kind === 'file') return pack.ref;
    const path = await deps.exportPack(pack.ref);
    if (!path) throw new Error(`真参库导出失败：${pack.name}`);
    return path;
  }

  async function run(box: B, pack: PackCandidate): Promise<string> {
    const zipPath = await fileOf(pack);
    const expected = expectedModelName(zipPath);
    const before = await deps.localModels(box).catch(() => null);
    const reported = reportedModelName(await deps.importPack(box, zipPath));
    const start = now();
    for (let polls = 0; polls < MAX_POLLS && now() - start <= GIVE_UP_MS; polls++) {
      let listed: string[];
      try {
        listed = await deps.localModels(box);
      } catch {
        if (reported) return reported;
        listed = [];
      }
      const found = importedName(listed, expected, reported, before);
      if (found) return found;
      await sleep(POLL_MS);
    }
    throw new Error(`机型包已导入，但盒子本地机型库里没有「${reported ?? expected}」（${pack.name}）`);
  }

  return {
    localModelFor(box: B, pack: PackCandidate): Promise<string> {
      const key = `${box.key}\u0000${pack.key}`;
      let p = shared.get(key);
      if (!p) {
        p = queue.then(() => run(box, pack));
        queue = p.catch(() => undefined);
        shared.set(key, p);
      }
      return p;
    },
  };
}
