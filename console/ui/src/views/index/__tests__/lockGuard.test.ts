import { afterEach, describe, expect, it, vi } from 'vitest';
import { isDevtoolsShortcut, watchLockScreen } from '../components/lockGuard';

const key = (k: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
  key: k,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe('developer tools while locked', () => {
  it.each([
    ['F12', key('F12'), true],
    ['Ctrl+Shift+I', key('I', { ctrlKey: true, shiftKey: true }), true],
    ['Ctrl+Shift+J', key('J', { ctrlKey: true, shiftKey: true }), true],
    ['Ctrl+Shift+C', key('C', { ctrlKey: true, shiftKey: true }), true],
    ['Cmd+Option+I', key('i', { metaKey: true, altKey: true }), true],
    ['Ctrl+U', key('u', { ctrlKey: true }), true],
    ['plain i', key('i'), false],
    ['Ctrl+C', key('c', { ctrlKey: true }), false],
    ['Shift+I', key('I', { shiftKey: true }), false],
  ])('%s is a tools shortcut: %s', (_n, e, want) => expect(isDevtoolsShortcut(e)).toBe(want));
});

describe('lock screen taken out of the document', () => {
  let stop = () => {};
  afterEach(() => {
    stop();
    document.body.innerHTML = '';
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it('reacts only once it was shown and only while locked', async () => {
    let locked = true;
    const removed = vi.fn();
    stop = watchLockScreen(() => document.getElementById('lock'), () => locked, removed);
    document.body.appendChild(document.createElement('p')); // locking, screen not rendered yet
    await settle();
    expect(removed).not.toHaveBeenCalled();
    const screen = Object.assign(document.createElement('div'), { id: 'lock' });
    document.body.appendChild(screen);
    await settle();
    screen.remove();
    await settle();
    expect(removed).toHaveBeenCalledTimes(1);

    document.body.appendChild(screen);
    await settle();
    locked = false; // an unlock removes it legitimately
    screen.remove();
    await settle();
    expect(removed).toHaveBeenCalledTimes(1);
  });
});
