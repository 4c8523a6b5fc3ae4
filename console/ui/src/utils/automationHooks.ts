// Hooks that only a browser under automation (WebDriver) gets: end-to-end runs make the box-health clock run
// faster, so back-off steps of minutes take seconds.
import { clockScale, setClockScale } from '../api/box/clock';

export function installAutomationHooks(): void {
  if (typeof navigator === 'undefined' || !navigator.webdriver) return;
  (window as unknown as Record<string, unknown>).__vornaleBoxClock = { setScale: setClockScale, scale: clockScale };
}
