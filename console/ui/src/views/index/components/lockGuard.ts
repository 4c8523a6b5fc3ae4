// Guards a locked page: the web view's developer tools are kept away (their shortcuts are swallowed, and a lock
// screen taken out of the document reloads the page, which starts locked again), and the unlock field keeps the
// keyboard.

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

// While locked the unlock field keeps the keyboard: focus taken by anything outside the lock screen (a dialog that
// opens and focuses itself, a script) goes back to it, and keys aimed outside it do nothing there. The focus events
// outside the lock screen are stopped before they reach anything else, so that a dialog's focus trap underneath does
// not pull the focus back again.
export function keepFocusInLockScreen(screen: () => Element | null, isLocked: () => boolean, focusField: () => void): () => void {
  const outside = (e: Event) => {
    const s = screen();
    return isLocked() && !!s && !(e.target instanceof Node && s.contains(e.target));
  };
  const onFocusIn = (e: FocusEvent) => {
    if (!outside(e)) return;
    e.stopImmediatePropagation();
    focusField();
  };
  const onFocusOut = (e: FocusEvent) => {
    if (outside(e)) e.stopImmediatePropagation();
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (!outside(e)) return;
    e.stopImmediatePropagation();
    // A key aimed at the page itself may type on into the field; one aimed at anything else does nothing there.
    if (e.target !== document.body && e.target !== document.documentElement) e.preventDefault();
    focusField();
  };
  window.addEventListener('focusin', onFocusIn, true);
  window.addEventListener('focusout', onFocusOut, true);
  window.addEventListener('keydown', onKeyDown, true);
  return () => {
    window.removeEventListener('focusin', onFocusIn, true);
    window.removeEventListener('focusout', onFocusOut, true);
    window.removeEventListener('keydown', onKeyDown, true);
  };
}
