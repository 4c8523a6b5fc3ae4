// Keeps the web view's developer tools away from a locked page: their shortcuts are swallowed, a docked
// inspector (which takes its room from the page) covers the page completely, and a lock screen taken out of
// the document reloads the page, which starts locked again.

type Keys = Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey'>;

// F12, Ctrl+Shift+I/J/C, Ctrl+U (view source), and on macOS Cmd+Option+I/J/C.
export function isDevtoolsShortcut(e: Keys): boolean {
  if (e.key === 'F12') return true;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if ((e.ctrlKey || e.metaKey) && (e.shiftKey || e.altKey) && ['i', 'j', 'c'].includes(key)) return true;
  return e.ctrlKey && !e.shiftKey && !e.altKey && key === 'u';
}

// A docked inspector shrinks the page's viewport against its window by far more than any window frame does.
const DOCK_GAP = 160;
export function devtoolsDocked(win: Pick<Window, 'outerWidth' | 'outerHeight' | 'innerWidth' | 'innerHeight'>): boolean {
  if (!win.outerWidth || !win.outerHeight) return false;
  return win.outerWidth - win.innerWidth > DOCK_GAP || win.outerHeight - win.innerHeight > DOCK_GAP;
}

// Watches the document while locked: `onRemoved` when the lock screen, once shown, leaves it while still locked.
export function watchLockScreen(find: () => Element | null, isLocked: () => boolean, onRemoved: () => void): () => void {
  if (typeof MutationObserver === 'undefined') return () => {};
  let shown = false;
  const observer = new MutationObserver(() => {
    if (!isLocked()) {
      shown = false;
      return;
    }
    if (find()) shown = true;
    else if (shown) {
      shown = false;
      onRemoved();
    }
  });
  observer.observe(document.body, { childList: true, subtree: true });
  return () => observer.disconnect();
}
