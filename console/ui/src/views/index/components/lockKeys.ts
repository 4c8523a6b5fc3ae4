// Shortcuts swallowed while the screen is locked: Ctrl with S, P, F, A, W or R, Ctrl+Shift+R, F5, Alt+Tab, Ctrl+Tab.
export function isSwallowedWhileLocked(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey'>): boolean {
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const ctrl = e.ctrlKey || e.metaKey;
  if (key === 'F5') return true;
  if (key === 'Tab' && (e.altKey || ctrl)) return true;
  return ctrl && ['s', 'p', 'f', 'a', 'w', 'r'].includes(key);
}
