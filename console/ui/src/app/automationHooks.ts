// Hooks that only a browser under automation (WebDriver, the console started with --automation) gets: end-to-end
// runs call the page's own request path, the box client and the box store as pages do, and make the box-health
// clock run faster, so back-off steps of minutes take seconds; a bench mounts a wall of stream viewers.
import { proxyFetch } from '../api/proxyFetch';
import { boxApi } from '../api/box/boxApi';
import { clockScale, setClockScale } from '../api/box/clock';
import { backoffEntries, guardedBoxCall, healthRecords } from '../api/box/health';
import { useBoxStatusStore } from '../store/modules/boxStatus';
import { useCloudStore } from '../store/modules/cloud';
import { useOnboardingStore } from '../store/modules/onboarding';
import { useQlmRenewStore } from '../store/modules/qlmRenew/qlmRenewStore';
import type { WallDevice, WallOptions } from './automationWall';

declare global {
  interface Window {
    __vornaleAutomation?: { proxyFetch: typeof proxyFetch };
  }
}

export function installAutomationHooks(): void {
  if (typeof navigator === 'undefined' || !navigator.webdriver) return;
  window.__vornaleAutomation = { proxyFetch };
  (window as unknown as Record<string, unknown>).__vornaleBoxes = {
    boxApi,
    guardedBoxCall,
    health: (id: string) => ({ ...(healthRecords.get(id) ?? {}), backoff: backoffEntries.get(id) ?? null }),
    setClockScale,
    clockScale,
    cloud: () => useCloudStore(),
    monitor: () => useBoxStatusStore(),
    onboarding: () => useOnboardingStore(),
    renew: () => useQlmRenewStore(),
  };
  // The gesture loops, library and recorder as the devices page drives them, loaded on demand.
  (window as unknown as Record<string, unknown>).__vornaleGestures = async () => {
    const [host, local, library, tasks, binding, recorder] = await Promise.all([
      import('../store/modules/gestures/gestureLoopHost'),
      import('../store/modules/gestures/gestureLoopLocal'),
      import('../store/modules/gestures/gestureLibrary'),
      import('../store/modules/tasks/taskCenter'),
      import('../store/modules/tasks/gestureBinding'),
      import('../store/modules/gestures/gestureRecorder'),
    ]);
    return {
      host: host.gestureLoopHost,
      local: local.gestureLoopLocal,
      library,
      tasks: tasks.useTaskCenterStore(),
      binding,
      recorder: recorder.gestureRecorder,
    };
  };
  // The instance API adapters, so a run can send each operation of both families as the dialogs do.
  (window as unknown as Record<string, unknown>).__vornaleInstanceApi = async () => import('../api/devices/instanceApi');
  // Loaded on demand, so the viewer stays out of the first page's bundle.
  (window as unknown as Record<string, unknown>).__vornaleWall = {
    mount: async (devices: WallDevice[], options?: WallOptions) => (await import('./automationWall')).mountViewerWall(devices, options),
    unmount: async () => (await import('./automationWall')).unmountViewerWall(),
  };
}
