// The start-up screen of index.html: leaves once the router is ready, or asks for a reload when it never is.
declare global {
  interface Window {
    __vornaleStartupAt?: number;
    __vornaleStartupTimeout?: ReturnType<typeof setTimeout>;
  }
}

const MIN_VISIBLE_MS = 650;
const FADE_MS = 180;

export function finishStartup(): void {
  clearTimeout(window.__vornaleStartupTimeout);
  performance.mark?.('vornale-router-ready');
  const screen = document.getElementById('startup');
  if (!screen) return;
  const control = document.documentElement.classList.contains('control-window-page');
  const reduced = typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
  if (reduced) return screen.remove();
  const wait = control ? 0 : Math.max(0, MIN_VISIBLE_MS - (performance.now() - (window.__vornaleStartupAt ?? 0)));
  setTimeout(() => {
    screen.classList.add('is-exiting');
    setTimeout(() => screen.remove(), FADE_MS);
  }, wait);
}

export function failStartup(): void {
  clearTimeout(window.__vornaleStartupTimeout);
  const screen = document.getElementById('startup');
  if (!screen) return;
  screen.classList.add('is-slow');
  const message = document.getElementById('startup-message');
  if (message) message.textContent = '启动未完成，请重新加载';
}
