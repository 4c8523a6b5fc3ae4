// The vendor-account store starts for a signed-in member once the stored session is known, and again at each
// later sign-in. The store plugs its start-up into `vendorStart`; until then nothing runs.
import { watch } from 'vue';
import { runQuietly } from '../utils/runQuietly';

export const vendorStart: { bootstrap: (() => unknown) | null } = { bootstrap: null };

export function startVendorStoreWhenSignedIn(user: { sessionReady: Promise<void>; isLogin: boolean }): void {
  void user.sessionReady.then(() =>
    watch(
      () => user.isLogin,
      (signedIn) => {
        if (signedIn) runQuietly(vendorStart.bootstrap);
      },
      { immediate: true },
    ),
  );
}
