// A control window follows the main window's lock screen and its session. The lock is kept in the user store, which
// only the main window writes to local storage; that write reaches every other window of the console as a `storage`
// event, and a window opened while locked reads the stored lock when it starts. Signing out removes the session
// token from the same storage: from then on the window stays covered, and `onSignedOut` runs once (the page closes
// itself), so that no instance takes input while nobody is signed in.
import { computed, onBeforeUnmount, ref, type ComputedRef } from 'vue';
import { AUTH_TOKEN_KEY } from '../../../config';
import { useUserStore } from '../../../store/modules/user';
import { readKey } from '../../../utils/persist';

export function useConsoleLock(onSignedOut: () => void = () => {}): ComputedRef<boolean> {
  const user = useUserStore();
  const signedOut = ref(false);
  // Only the end of a session seen here counts: a window opened with nobody signed in has no session to lose.
  let hadSession = false;
  // Read again on every change of the storage: the store takes the stored form through its own persistence.
  const follow = () => {
    user.$hydrate();
    if (readKey(AUTH_TOKEN_KEY)) hadSession = true;
    else if (hadSession && !signedOut.value) {
      signedOut.value = true;
      onSignedOut();
    }
  };
  follow();
  window.addEventListener('storage', follow);
  onBeforeUnmount(() => window.removeEventListener('storage', follow));
  return computed(() => user.isLock || signedOut.value);
}
