// A control window follows the main window's lock screen. The lock is kept in the user store, which only the main
// window writes to local storage; that write reaches every other window of the console as a `storage` event, and a
// window opened while locked reads the stored lock when it starts.
import { computed, onBeforeUnmount, type ComputedRef } from 'vue';
import { useUserStore } from '../../../store/modules/user';

export function useConsoleLock(): ComputedRef<boolean> {
  const user = useUserStore();
  // Read again on every change of the storage: the store takes the stored form through its own persistence.
  const follow = () => user.$hydrate();
  follow();
  window.addEventListener('storage', follow);
  onBeforeUnmount(() => window.removeEventListener('storage', follow));
  return computed(() => user.isLock);
}
