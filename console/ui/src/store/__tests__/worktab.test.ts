import { beforeEach, describe, expect, it } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { useWorktabStore, type WorkTab } from '../modules/worktab';

const HOME = '/cloud/devices';
const tab = (name: string, fixedTab = false): WorkTab => ({ name, path: `/p/${name}`, title: name, fixedTab });
const names = () => useWorktabStore().opened.map((t) => t.name);

beforeEach(() => {
  localStorage.clear();
  setActivePinia(createPinia());
});

describe('tabs', () => {
  it('fixed tabs stand first; existing tabs update in place', () => {
    const w = useWorktabStore();
    w.openTab(tab('a'));
    w.openTab(tab('F1', true));
    w.openTab(tab('b'));
    w.openTab(tab('F2', true));
    expect(names()).toEqual(['F1', 'F2', 'a', 'b']);
    w.openTab({ ...tab('a'), query: { q: '1' } });
    expect(names()).toEqual(['F1', 'F2', 'a', 'b']);
    expect(w.current.name).toBe('a');
    expect(w.opened[2].query).toEqual({ q: '1' });
  });

  it('closing the only other tab makes the last fixed tab current; fixed tabs stay', () => {
    const w = useWorktabStore();
    w.openTab(tab('F1', true));
    w.openTab(tab('F2', true));
    w.openTab(tab('a'));
    expect(w.removeTab('/p/F1', HOME)).toBeNull();
    expect(w.removeTab('/p/a', HOME)).toBe('/p/F2');
    expect(w.current.name).toBe('F2');
    expect(w.keepAliveExclude).toEqual(['a']);
    w.openTab(tab('a'));
    expect(w.keepAliveExclude).toEqual([]);
  });

  it('closing the last tab goes home', () => {
    const w = useWorktabStore();
    w.openTab(tab('a'));
    expect(w.removeTab('/p/a', HOME)).toBe(HOME);
  });

  it.each([
    ['removeLeft', ['F', 'c', 'd']],
    ['removeRight', ['F', 'b', 'c']],
    ['removeOthers', ['F', 'c']],
  ] as const)('%s keeps fixed tabs and makes the tab current', (op, want) => {
    const w = useWorktabStore();
    for (const t of [tab('F', true), tab('b'), tab('c'), tab('d')]) w.openTab(t);
    w[op]('/p/c');
    expect(names()).toEqual(want);
    expect(w.current.name).toBe('c');
  });

  it('close all keeps fixed tabs, or the home tab when none is fixed', () => {
    const w = useWorktabStore();
    for (const t of [tab('F', true), tab('b')]) w.openTab(t);
    expect(w.removeAll(HOME)).toBe('/p/F');
    expect(names()).toEqual(['F']);
    w.clearAll();
    w.openTab({ name: 'H', path: HOME, title: 'H' });
    w.openTab(tab('x'));
    expect(w.removeAll(HOME)).toBe(HOME);
    expect(names()).toEqual(['H']);
  });

  it('fixing moves a tab before the first free tab, unfixing right after the fixed ones', () => {
    const w = useWorktabStore();
    for (const t of [tab('F', true), tab('a'), tab('b')]) w.openTab(t);
    w.toggleFixedTab('/p/b');
    expect(names()).toEqual(['F', 'b', 'a']);
    w.toggleFixedTab('/p/F');
    expect(names()).toEqual(['b', 'F', 'a']);
    expect(w.opened.map((t) => !!t.fixedTab)).toEqual([true, false, false]);
  });
});
