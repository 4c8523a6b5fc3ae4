import { consoleShortcut } from '../../../utils/consoleShortcuts';

// Shortcuts swallowed while the screen is locked: Ctrl with S, P, F, A, W or R, Ctrl+Shift+R, F5, Alt+Tab, Ctrl+Tab,
// and the console's own (page search, lock), which do nothing behind the lock screen.
export function isSwallowedWhileLocked(e: Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'metaKey' | 'altKey'>): boolean {
  if (consoleShortcut(e)) return true;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const ctrl = e.ctrlKey || e.metaKey;
  if (key === 'F5') return true;
  if (key === 'Tab' && (e.altKey || ctrl)) return true;
  return ctrl && ['s', 'p', 'f', 'a', 'w', 'r'].includes(key);
}
