// Keeps the web view's developer tools away from a locked page: their shortcuts are swallowed, and a lock screen
// taken out of the document reloads the page, which starts locked again.

type Keys = Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey'>;

// F12, Ctrl+Shift+I/J/C, Ctrl+U (view source), and on macOS Cmd+Option+I/J/C.
export function isDevtoolsShortcut(e: Keys): boolean {
  if (e.key === 'F12') return true;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if ((e.ctrlKey || e.metaKey) && (e.shiftKey || e.altKey) && ['i', 'j', 'c'].includes(key)) return true;
  return e.ctrlKey && !e.shiftKey && !e.altKey && key === 'u';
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
