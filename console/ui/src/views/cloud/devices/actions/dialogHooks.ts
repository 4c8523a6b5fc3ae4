// Named places where other pages' dialogs and jobs plug into the devices page and the dashboard. A hook that
// nobody installed hides the entry that would open it.
import { reactive } from 'vue';
import type { DialogHook } from './menuEntry';

// Hooks of the dashboard beside the menus' dialogs.
export type PageHook =
  | DialogHook
  | 'createInstance'
  | 'copyInstance'
  | 'renameInstance'
  | 'removeInstances'
  | 'boxUpgrade'
  | 'upgradingBoxes'
  | 'imageNames'
  | 'switchSlotPair';

type Impl = (...args: never[]) => unknown;
const installed = reactive(new Map<PageHook, Impl>());

export function installHook(name: PageHook, impl: Impl): () => void {
  installed.set(name, impl);
  return () => {
    if (installed.get(name) === impl) installed.delete(name);
  };
}

export const hasHook = (name: PageHook): boolean => installed.has(name);

export function callHook<R = unknown>(name: PageHook, ...args: unknown[]): R | undefined {
  const impl = installed.get(name) as ((...a: unknown[]) => R) | undefined;
  return impl?.(...args);
}
