// Where the shell's stores persist: "sys-v<namespace>-<key>" in local storage. A key that holds nothing takes
// the value of an older namespace's key once. Storage failures never fail a page, and control windows only
// read (they share the storage with `main`, whose tabs and lock state must survive them).
import { createPersistedState } from 'pinia-plugin-persistedstate';
import { STORE_NAMESPACE } from '../config';

export const storeKey = (id: string): string => `sys-v${STORE_NAMESPACE}-${id}`;

export const isControlWindow = (): boolean =>
  (typeof location !== 'undefined' && location.hash.startsWith('#/cloud-control/')) ||
  (typeof window !== 'undefined' && !!window.__VORNALE__?.label?.startsWith('cloud-control-'));

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The first key "sys-v<text without '-'>-<id>" holding a value, in storage order.
export function olderNamespaceKey(id: string): string | null {
  const s = storage();
  if (!s) return null;
  const pattern = new RegExp(`^sys-v[^-]+-${escape(id)}$`);
  for (let i = 0; i < s.length; i += 1) {
    const key = s.key(i);
    if (key && pattern.test(key) && s.getItem(key)) return key;
  }
  return null;
}

export const persistStorage = {
  getItem(key: string): string | null {
    try {
      const s = storage();
      if (!s) return null;
      const current = s.getItem(key);
      if (current) return current;
      const id = key.slice(storeKey('').length);
      const older = olderNamespaceKey(id);
      if (!older) return null;
      const value = s.getItem(older);
      if (value !== null && !isControlWindow()) s.setItem(key, value);
      return value;
    } catch {
      return null;
    }
  },
  setItem(key: string, value: string): void {
    if (isControlWindow()) return;
    try {
      storage()?.setItem(key, value);
    } catch {
      // full or unavailable storage: the store keeps working in memory
    }
  },
};

export const persistPlugin = createPersistedState({
  key: (id) => storeKey(id),
  storage: persistStorage,
  serializer: {
    serialize: JSON.stringify,
    deserialize: (text: string) => {
      try {
        const v = JSON.parse(text);
        return v && typeof v === 'object' ? v : {};
      } catch {
        return {};
      }
    },
  },
});

// Plain keys of the shell: reading or writing them never fails a page.
export function readKey(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string | null): void {
  try {
    if (value === null) storage()?.removeItem(key);
    else storage()?.setItem(key, value);
  } catch {
    // ignored
  }
}
