import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { computed, ref } from 'vue';
import { ElMessage } from 'element-plus';
import { useKeyboardCapture, WAITING_INPUT_NOT_SENT_TEXT } from '../viewer/keyboardCapture';

// The console's keyboard commands, with the deploy held until the test lets it answer.
let calls: [string, Record<string, unknown>][] = [];
let deployed: (ok: boolean) => void = () => {};

beforeEach(() => {
  calls = [];
  window.__VORNALE__ = {
    core: {
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        calls.push([cmd, args]);
        if (cmd === 'ime_deploy') return new Promise((r) => (deployed = (ok) => r({ ok })));
        return { ok: true, failed: [] };
      },
    },
  } as never;
  vi.spyOn(ElMessage, 'warning').mockImplementation((() => {}) as never);
});
afterEach(() => {
  delete window.__VORNALE__;
  vi.restoreAllMocks();
  document.body.innerHTML = '';
});

function setup(inputOpen = () => true) {
  const area = document.createElement('textarea');
  document.body.appendChild(area);
  const kb = useKeyboardCapture({
    props: { interactive: true } as never,
    key: computed(() => '10.0.0.2:5555'),
    capture: ref(area),
    inputOpen,
    groupTargets: () => undefined,
    send: () => {},
    emitIme: () => {},
    isGone: () => false,
  });
  area.addEventListener('keydown', kb.onKeyDown);
  area.addEventListener('input', kb.onInput);
  const key = (code: string, key: string) => {
    const e = new KeyboardEvent('keydown', { code, key, bubbles: true, cancelable: true });
    area.dispatchEvent(e);
    area.dispatchEvent(new KeyboardEvent('keyup', { code, key, bubbles: true }));
    return e;
  };
  // What the text area receives from the computer's input method.
  const type = (text: string) => {
    area.value = text;
    area.dispatchEvent(new InputEvent('input', { inputType: 'insertText', bubbles: true }));
  };
  const sent = () =>
    calls.filter(([c]) => c === 'ime_send_text_many' || c === 'ime_send_key').map(([c, a]) => (c === 'ime_send_key' ? `key ${a.keycode}/${a.action}` : String(a.text)));
  return { area, kb, key, type, sent };
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
};

describe('typing while the computer keyboard is being prepared', () => {
  it('waits, in order, and goes out once the keyboard is ready', async () => {
    const { area, kb, key, type, sent } = setup();
    const opened = kb.imeToggle();
    await settle();
    expect(document.activeElement).toBe(area);
    expect(kb.state.value.phase).toBe('preparing');
    expect(key('KeyA', 'a').defaultPrevented).toBe(false); // its text comes through the text area
    type('ab');
    expect(key('Enter', 'Enter').defaultPrevented).toBe(true);
    type('c');
    // A key pressed while the focus is elsewhere in the viewer types its own character.
    const elsewhere = new KeyboardEvent('keydown', { code: 'KeyD', key: 'd', bubbles: true, cancelable: true });
    kb.onKeyDown(elsewhere);
    expect(elsewhere.defaultPrevented).toBe(true);
    await settle();
    expect(sent()).toEqual([]);
    deployed(true);
    expect((await opened).ok).toBe(true);
    await settle();
    expect(sent()).toEqual(['ab', 'key 66/0', 'key 66/1', 'cd']);
    expect(ElMessage.warning).not.toHaveBeenCalled();
  });

  it('is not sent, and the user is told so, when the keyboard does not get ready', async () => {
    const { kb, type, sent } = setup();
    const opened = kb.imeToggle();
    await settle();
    type('lost');
    deployed(false);
    expect((await opened).ok).toBe(false);
    await settle();
    expect(sent()).toEqual([]);
    expect(ElMessage.warning).toHaveBeenCalledWith(WAITING_INPUT_NOT_SENT_TEXT);
  });
});

describe('a locked console', () => {
  it('sends nothing typed on the computer keyboard, nor what waited for it, and opens no keyboard', async () => {
    let open = true;
    const { kb, key, type, sent } = setup(() => open);
    const opened = kb.imeToggle();
    await settle();
    type('held');
    open = false;
    deployed(true);
    await opened;
    type('typed');
    key('Enter', 'Enter');
    expect(kb.sendTextNow('sent')).toBe(false);
    await settle();
    expect(sent()).toEqual([]);
    await kb.closeKeyboard();
    expect((await kb.imeToggle()).ok).toBe(false);
    expect(calls.filter(([c]) => c === 'ime_deploy')).toHaveLength(1);
  });
});

describe('keys through the computer keyboard', () => {
  it('are sent up when the viewer lets go of the keyboard, and the console\'s shortcuts are never sent', async () => {
    const { area, kb, sent } = setup();
    const opened = kb.imeToggle();
    await settle();
    deployed(true);
    await opened;
    const press = (type: 'keydown' | 'keyup', code: string, key: string, mods: KeyboardEventInit = {}) =>
      area.dispatchEvent(new KeyboardEvent(type, { code, key, bubbles: true, cancelable: true, ...mods }));
    area.addEventListener('keyup', kb.onKeyUp);
    press('keydown', 'AltLeft', 'Alt', { altKey: true });
    press('keydown', 'KeyL', '¬', { altKey: true });
    press('keydown', 'ArrowDown', 'ArrowDown');
    kb.onBlur();
    press('keyup', 'ArrowDown', 'ArrowDown');
    press('keyup', 'KeyL', '¬');
    await settle();
    expect(sent()).toEqual(['key 20/0', 'key 20/1']);
  });
});

describe('a key held through the computer keyboard', () => {
  // Each key send is held until the test answers it, as a busy console takes its time over every one.
  async function holding(inputOpen = () => true) {
    const answers: (() => void)[] = [];
    const invoke = window.__VORNALE__!.core.invoke;
    window.__VORNALE__!.core.invoke = (async (cmd: string, args: Record<string, unknown>) => {
      if (cmd !== 'ime_send_key') return invoke(cmd, args);
      calls.push([cmd, args]);
      return new Promise((r) => answers.push(() => r({ ok: true, failed: [] })));
    }) as never;
    const t = setup(inputOpen);
    const opened = t.kb.imeToggle();
    await settle();
    deployed(true);
    await opened;
    t.area.addEventListener('keyup', t.kb.onKeyUp);
    const press = (type: 'keydown' | 'keyup', code: string, key: string, repeat = false) =>
      t.area.dispatchEvent(new KeyboardEvent(type, { code, key, repeat, bubbles: true, cancelable: true }));
    const repeats = (n: number) => {
      for (let i = 0; i < n; i++) press('keydown', 'ArrowRight', 'ArrowRight', true);
    };
    const answerAll = async () => {
      for (let i = 0; i < 20; i++) {
        answers.shift()?.();
        await settle();
      }
    };
    const answerOne = async () => {
      answers.shift()?.();
      await settle();
    };
    return { ...t, press, repeats, answerAll, answerOne };
  }

  it('keeps at most one repeat waiting, and presses no more once let go', async () => {
    const { press, repeats, answerOne, answerAll, sent } = await holding();
    press('keydown', 'ArrowRight', 'ArrowRight');
    await settle();
    repeats(8); // one waits behind the first press, the rest are dropped
    await answerOne();
    repeats(8); // the waiting one is on its way: again one waits
    press('keyup', 'ArrowRight', 'ArrowRight');
    await answerAll();
    expect(sent()).toEqual(['key 22/0', 'key 22/0', 'key 22/1']);
  });

  it('sends a quick press in full even behind a send under way', async () => {
    const { press, answerAll, sent } = await holding();
    press('keydown', 'ArrowRight', 'ArrowRight');
    press('keydown', 'Enter', 'Enter');
    press('keyup', 'Enter', 'Enter');
    press('keyup', 'ArrowRight', 'ArrowRight');
    await answerAll();
    expect(sent()).toEqual(['key 22/0', 'key 66/0', 'key 66/1', 'key 22/1']);
  });

  it('sends nothing waiting but key-ups once the console locks', async () => {
    let open = true;
    const { kb, press, repeats, answerAll, sent } = await holding(() => open);
    press('keydown', 'ArrowRight', 'ArrowRight');
    await settle();
    repeats(3);
    press('keydown', 'Enter', 'Enter'); // a first press, waiting too
    // As the viewer does on a lock: it lets go of the keyboard, then closes its input.
    kb.onBlur();
    open = false;
    repeats(3);
    await answerAll();
    expect(sent()).toEqual(['key 22/0', 'key 22/1', 'key 66/1']);
  });
});
