// Navigation keys of every viewer host, and how one key press reaches each synced device exactly once.
export const NAV_KEYS = { back: 4, home: 3, appSwitch: 187 } as const;

export interface KeyMessage {
  op: 'key';
  keycode: number;
  action: 0 | 1;
  targets?: string[];
}

export function navKeyMessages(keycode: number, targets?: string[] | null): KeyMessage[] {
  const withTargets = (m: KeyMessage): KeyMessage => (targets && targets.length ? { ...m, targets } : m);
  return [withTargets({ op: 'key', keycode, action: 0 }), withTargets({ op: 'key', keycode, action: 1 })];
}

export function planFanout(keys: string[], targetsOf: (key: string) => string[] | undefined | null): { key: string; targets?: string[] }[] {
  const covered = new Set<string>();
  const out: { key: string; targets?: string[] }[] = [];
  for (const key of keys) {
    if (covered.has(key)) continue;
    const targets = targetsOf(key);
    if (targets && targets.length) {
      out.push({ key, targets });
      for (const t of targets) covered.add(t);
    } else {
      out.push({ key });
      covered.add(key);
    }
  }
  return out;
}

// The navigation bar under every viewer: back, home and app switch.
export const NAV_BUTTONS = [
  { code: NAV_KEYS.back, title: '返回' },
  { code: NAV_KEYS.home, title: '主页' },
  { code: NAV_KEYS.appSwitch, title: '多任务' },
];
