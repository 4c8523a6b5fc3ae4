// The console's own key shortcuts. The layout acts on them; a viewer never passes them on to a phone, so that a
// shortcut pressed over a picture does not also press keys on the instance.
// Ctrl+K (Cmd+K) searches the pages; Alt+L (Option+L, the key that reports "¬" with Option held) locks the console.
// Alt+L is matched on the key's position as well, since other keyboard layouts report other characters for it.

export type ConsoleShortcut = 'search' | 'lock';

type Keys = Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'metaKey' | 'altKey'>;

export function consoleShortcut(e: Keys): ConsoleShortcut | null {
  const ctrl = e.ctrlKey || e.metaKey;
  if (ctrl && !e.altKey && e.key.toLowerCase() === 'k') return 'search';
  if (e.altKey && !ctrl && (e.code === 'KeyL' || e.key === '¬')) return 'lock';
  return null;
}

// A shortcut pressed in a control window is the main window's to carry out: the control window hands it over with
// this event, addressed to the main window.
export const CONSOLE_SHORTCUT_EVENT = 'console-shortcut';

export const isConsoleShortcut = (v: unknown): v is ConsoleShortcut => v === 'search' || v === 'lock';
