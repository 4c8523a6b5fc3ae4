import { afterEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, nextTick } from 'vue';
import { mount } from '@vue/test-utils';
import ElementPlus, { ElDialog } from 'element-plus';
import { isDevtoolsShortcut, keepFocusInLockScreen, watchLockScreen } from '../components/lockGuard';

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

describe('the unlock field while locked', () => {
  let stop = () => {};
  afterEach(() => {
    stop();
    document.body.innerHTML = '';
  });
  const settle = async () => {
    for (let i = 0; i < 5; i++) {
      await nextTick();
      await new Promise((r) => setTimeout(r, 0));
    }
  };

  it('keeps the keyboard when a dialog opens underneath and focuses itself, and takes no key meant elsewhere', async () => {
    let locked = true;
    const screen = document.body.appendChild(document.createElement('div'));
    const field = screen.appendChild(document.createElement('input'));
    stop = keepFocusInLockScreen(() => screen, () => locked, () => field.focus());
    field.focus();
    const Underneath = defineComponent(() => () => h(ElDialog, { modelValue: true, title: 'search' }, () => h('input', { id: 'search' })));
    mount(Underneath, { attachTo: document.body, global: { plugins: [ElementPlus] } });
    await settle();
    expect(document.activeElement).toBe(field);

    const search = document.getElementById('search') as HTMLInputElement;
    search.focus();
    await settle();
    expect(document.activeElement).toBe(field);
    const typed = new KeyboardEvent('keydown', { key: 'x', bubbles: true, cancelable: true });
    search.dispatchEvent(typed);
    expect(typed.defaultPrevented).toBe(true);

    locked = false;
    search.focus();
    await settle();
    expect(document.activeElement).toBe(search);
  });
});
