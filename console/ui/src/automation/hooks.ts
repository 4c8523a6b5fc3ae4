// Only while a WebDriver session drives the page (the console started with --automation): the page's own
// request path, so an end-to-end run can exercise the relay exactly as the pages use it.
import { proxyFetch } from '../api/proxyFetch';

declare global {
  interface Window {
    __vornaleAutomation?: { proxyFetch: typeof proxyFetch };
  }
}

export function exposeForAutomation(): void {
  if (typeof navigator !== 'undefined' && navigator.webdriver) window.__vornaleAutomation = { proxyFetch };
}
