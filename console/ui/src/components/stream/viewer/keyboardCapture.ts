// Keys and the computer keyboard on the viewer: mapped keys as key messages while the keyboard is off, and while it
// is on, typed text from a hidden text area gathered for a moment and sent through the keyboard session. What is
// typed while the keyboard is being prepared waits, in order, and is sent once it is ready; if it never gets ready
// the user is told that it was not sent. While the input is closed (a locked console) nothing typed goes out.
// Every key sent down, on either path, is remembered until it is sent up: on its own key-up, or when the viewer lets
// go of the keyboard (focus lost, console locked, window hidden, picture restarted, viewer gone), so that no key
// stays pressed on a phone. A held key's repeats never pile up behind the keyboard session's sends (each takes far
// longer than the computer repeats a key): at most one waits, and once the key is let go it waits no more, so the
// phone stops pressing when the operator lets go. The console's own shortcuts are never sent at all, their modifier
// neither: a modifier goes out only with the key after it, or on its own release.
import { computed, ref, watch, type ComputedRef, type Ref } from 'vue';
import { ElMessage } from 'element-plus';
import { consoleShortcut } from '../../../utils/consoleShortcuts';
import { androidKeyCode, metaState } from '../input';
import { KeyboardSession, phaseText, type KeyboardState } from '../KeyboardSession';
import type { ImeAnswer, ViewerProps } from './props';

const TEXT_GATHER_MS = 25;
export const WAITING_INPUT_NOT_SENT_TEXT = '电脑键盘输入未就绪，准备期间输入的文字未发送';

// A key sent down and not yet up: through the keyboard session, or as key messages (whose devices are the group's
// members at the time, none outside a group). `repeatWaiting`: a repeat of it waits on the session's chain.
type HeldKey = { keycode: number; metastate: number; devices: string[]; viaSession: boolean; repeatWaiting?: boolean };

// A modifier pressed and not sent yet: the next key tells whether it is part of a console shortcut.
type HeldBackModifier = { code: string; keycode: number; metastate: number };

const isModifier = (code: string) => /^(Shift|Control|Meta|Alt)/.test(code);

// Typed while the keyboard is being prepared: text, or a mapped key pressed.
type WaitingInput = { text: string } | { keycode: number; metastate: number };

// A key whose text arrives through the text area.
const typesText = (e: KeyboardEvent) => !e.ctrlKey && !e.metaKey && !e.altKey && (e.key.length === 1 || e.key === 'Dead' || [...e.key].length === 1);

export interface KeyboardCaptureDeps {
  props: ViewerProps;
  key: ComputedRef<string>;
  capture: Ref<HTMLTextAreaElement | null>;
  inputOpen: () => boolean;
  groupTargets: () => string[] | undefined;
  send: (message: Record<string, unknown>) => void;
  emitIme: (state: 'on' | 'off') => void;
  isGone: () => boolean;
}

export function useKeyboardCapture({ props, key, capture, inputOpen, groupTargets, send, emitIme, isGone }: KeyboardCaptureDeps) {
  const active = ref(false);
  const busy = ref(false);
  const state = ref<KeyboardState>({ phase: 'off', ready: 0, total: 0, failed: [], hasUnconfirmedText: false });
  let session: KeyboardSession | null = null;
  let carriedUnconfirmed: string[] = [];
  // Keys sent down and not yet up, by browser key code.
  const heldKeys = new Map<string, HeldKey>();
  let heldBack: HeldBackModifier[] = [];
  let textBuffer = '';
  let bufferTargets: string[] = [];
  let textTimer: ReturnType<typeof setTimeout> | null = null;
  let composing = false;
  let lastComposed: string | null = null;
  let waiting: WaitingInput[] = [];

  // The keyboard is being opened, or moved to other targets: input waits.
  const preparing = () => busy.value || (active.value && state.value.phase === 'preparing');

  function targets(): string[] {
    const list = [key.value, ...(groupTargets() ?? [])];
    return Array.from(new Set(list.filter(Boolean)));
  }

  function flushText() {
    if (textTimer) clearTimeout(textTimer);
    textTimer = null;
    if (!textBuffer || !session) {
      textBuffer = '';
      return;
    }
    const text = textBuffer;
    textBuffer = '';
    void session.text(text, bufferTargets);
  }

  function bufferText(text: string) {
    if (text && preparing()) {
      const last = waiting[waiting.length - 1];
      if (last && 'text' in last) last.text += text;
      else waiting.push({ text });
      return;
    }
    if (!text || !session || !active.value) return;
    const now = targets();
    if (textBuffer && now.join(',') !== bufferTargets.join(',')) flushText();
    bufferTargets = now;
    textBuffer += text;
    if (textTimer) clearTimeout(textTimer);
    textTimer = setTimeout(flushText, TEXT_GATHER_MS);
  }

  // Ready: what waited goes out in the order it was typed.
  function sendWaiting() {
    if (!session || !active.value || preparing() || !waiting.length) return;
    if (!inputOpen()) {
      dropWaiting();
      return;
    }
    const items = waiting;
    waiting = [];
    flushText();
    const to = targets();
    for (const item of items) {
      if ('text' in item) void session.text(item.text, to);
      else {
        void session.key(item.keycode, 0, item.metastate, to);
        void session.key(item.keycode, 1, item.metastate, to);
      }
    }
  }

  function dropWaiting() {
    if (!waiting.length) return;
    waiting = [];
    if (!isGone()) ElMessage.warning(WAITING_INPUT_NOT_SENT_TEXT);
  }

  function keyUp(k: HeldKey, metastate = k.metastate) {
    if (k.viaSession) void session?.key(k.keycode, 1, metastate, k.devices);
    else send({ op: 'key', action: 1, keycode: k.keycode, metastate, targets: k.devices });
  }

  // Modifiers held back never went out: nothing of them to let go.
  function releaseHeldKeys() {
    heldBack = [];
    const held = [...heldKeys.values()];
    heldKeys.clear();
    for (const k of held) keyUp(k);
  }

  function sendKeyDown(code: string, keycode: number, metastate: number) {
    heldKeys.set(code, { keycode, metastate, devices: groupTargets() ?? [], viaSession: false });
    send({ op: 'key', action: 0, keycode, metastate });
  }

  // The key after a held-back modifier is not the console's: the modifier goes down first, as pressed.
  function sendHeldBack() {
    const mods = heldBack;
    heldBack = [];
    for (const m of mods) sendKeyDown(m.code, m.keycode, m.metastate);
  }

  // Through the keyboard session. A repeat of a held key is sent only when none waits already, and only while the key
  // is still held once its turn comes; a first press goes unless the input closed meanwhile.
  function sessionKeyDown(s: KeyboardSession, code: string, keycode: number, metastate: number) {
    const held = heldKeys.get(code);
    if (held?.viaSession) {
      if (held.repeatWaiting) return;
      held.repeatWaiting = true;
      void s.key(keycode, 0, held.metastate, held.devices, () => {
        held.repeatWaiting = false;
        return heldKeys.get(code) === held && inputOpen();
      });
      return;
    }
    const pressed: HeldKey = { keycode, metastate, devices: targets(), viaSession: true };
    heldKeys.set(code, pressed);
    void s.key(keycode, 0, metastate, pressed.devices, inputOpen);
  }

  const unconfirmedText = computed(() => state.value.hasUnconfirmedText || carriedUnconfirmed.length > 0);
  const stripVisible = computed(() => state.value.phase !== 'off' || unconfirmedText.value);
  const stripText = computed(() => phaseText(state.value));
  const stripTooltip = computed(() => (state.value.failed.length ? '待处理设备：' + state.value.failed.join('、') : ''));
  const stripRetry = computed(() => {
    const p = state.value.phase;
    if (p === 'interrupted') return '已检查，继续输入';
    if (p === 'partial' || p === 'restore-failed') return '重试';
    return '';
  });

  function onState(s: KeyboardState) {
    const before = state.value.phase;
    state.value = s;
    if (isGone()) return;
    emitIme(s.phase === 'off' || s.phase === 'restoring' || s.phase === 'restore-failed' ? 'off' : 'on');
    if (before === 'preparing' && s.phase !== 'preparing') sendWaiting();
    if (s.phase !== before) {
      if (s.phase === 'interrupted') ElMessage.warning('输入结果未确认，已暂停后续输入。请先检查云机画面，可复制未确认文字');
      if (s.phase === 'restore-failed') ElMessage.warning('云机键盘恢复未完成，已保留恢复记录并安排重试');
    }
  }

  async function onStripRetry() {
    if (state.value.phase === 'restore-failed') {
      await closeKeyboard();
      return;
    }
    if (active.value && session) {
      void session.updateTargets(targets());
      session.resume();
      capture.value?.focus();
    }
  }

  async function copyUnconfirmed() {
    const text = [...carriedUnconfirmed, ...(session?.unconfirmed ?? [])].join('');
    try {
      await navigator.clipboard.writeText(text);
      ElMessage.info('已复制未确认文字；部分内容可能已输入，请核对后再粘贴');
    } catch {
      ElMessage.warning('无法写入电脑剪贴板，请检查客户端权限');
    }
  }

  async function imeToggle(): Promise<ImeAnswer> {
    const phase = state.value.phase;
    if (phase === 'restoring') return { ok: false, message: '正在恢复云机键盘，请稍候' };
    if (active.value || busy.value || phase === 'restore-failed') return closeKeyboard();
    if (!props.interactive || isGone() || !inputOpen()) return { ok: false, message: '当前窗口不能输入' };
    if (session) carriedUnconfirmed = [...carriedUnconfirmed, ...session.unconfirmed];
    const next = new KeyboardSession(onState);
    session = next;
    busy.value = true;
    // Typing may start at once: the text area takes it, to be held until the keyboard is ready.
    capture.value?.focus();
    try {
      const allDeployed = await next.updateTargets(targets());
      if (isGone()) return { ok: false, message: '窗口已关闭，正在恢复云机键盘' };
      if (next.isClosing || session !== next) return { ok: false, message: '准备已取消，云机键盘恢复状态见画面上方' };
      if (next.state.ready > 0) {
        active.value = true;
        busy.value = false;
        capture.value?.focus();
        emitIme('on');
        sendWaiting();
        if (allDeployed) return { ok: true, message: '电脑键盘输入已开启：点云机输入框，再用电脑输入法打字' };
        return { ok: true, level: 'warning', message: '部分设备未就绪，请查看画面上方状态并重试' };
      }
      await next.stop();
      return { ok: false, message: '电脑键盘输入准备失败，请检查设备连接后重试' };
    } finally {
      busy.value = false;
      if (!active.value) dropWaiting();
    }
  }

  async function closeKeyboard(): Promise<ImeAnswer> {
    capture.value?.blur();
    dropWaiting();
    flushText();
    releaseHeldKeys();
    active.value = false;
    emitIme('off');
    const current = session;
    if (!current) return { ok: true, message: '电脑键盘输入已关闭' };
    const r = await current.stop();
    return r.ok ? { ok: true, message: '已关闭电脑键盘输入并恢复云机键盘' } : { ok: false, message: '键盘恢复未完成，已保留记录并安排自动重试' };
  }

  function sendTextNow(text: string): boolean {
    if (!inputOpen() || !active.value || !session) return false;
    flushText();
    void session.text(text, targets());
    return true;
  }

  // The targets changed while the keyboard is on: move the session's input method along.
  watch(
    () => targets().join(','),
    () => {
      if (!active.value || !session) return;
      flushText();
      releaseHeldKeys();
      void session.updateTargets(targets());
    },
  );

  function onCompositionStart() {
    composing = true;
    lastComposed = null;
  }

  function onCompositionEnd(e: CompositionEvent) {
    composing = false;
    const area = capture.value;
    const text = e.data || area?.value || '';
    if (area) area.value = '';
    if (!inputOpen()) return;
    lastComposed = text;
    bufferText(text);
    flushText();
  }

  function onInput(e: Event) {
    if (composing) return;
    const area = capture.value;
    if (!area) return;
    const content = area.value;
    area.value = '';
    if (!inputOpen()) return;
    const inputType = (e as InputEvent).inputType ?? '';
    const repeat = lastComposed !== null && /composition/i.test(inputType) && content === lastComposed;
    lastComposed = null;
    if (!repeat) bufferText(content);
  }

  async function pasteFromComputer() {
    let text: string;
    try {
      text = await navigator.clipboard.readText();
    } catch {
      ElMessage.warning('无法读取电脑剪贴板（WebView 权限限制），可用侧栏「发送文本」输入');
      return;
    }
    if (!text) {
      ElMessage.info('电脑剪贴板是空的');
      return;
    }
    if (active.value && session) sendTextNow(text);
    else send({ op: 'setClipboard', paste: true, text });
  }

  // Typed while the keyboard is being prepared: characters reach the text area (and wait there), mapped keys wait
  // here; nothing reaches the instance yet.
  function holdKeyDown(e: KeyboardEvent) {
    if (composing || e.isComposing || e.keyCode === 229 || isModifier(e.code)) return;
    if (typesText(e) && e.target === capture.value) return;
    e.preventDefault();
    // Focus elsewhere in the viewer: the key's own character is what it types.
    if (typesText(e) && e.key !== 'Dead') bufferText(e.key);
    else {
      const keycode = androidKeyCode(e.code);
      if (keycode !== undefined && !(e.ctrlKey || e.metaKey)) waiting.push({ keycode, metastate: metaState(e) });
    }
  }

  function onKeyDown(e: KeyboardEvent) {
    if (!props.interactive || !inputOpen()) return;
    if (consoleShortcut(e)) {
      // The console's, not the phone's: neither it nor its modifier is sent, and keys held meanwhile are let go.
      flushText();
      releaseHeldKeys();
      return;
    }
    if (preparing()) {
      holdKeyDown(e);
      return;
    }
    const phase = state.value.phase;
    if (phase === 'preparing' || phase === 'restoring') {
      e.preventDefault();
      return;
    }
    if (active.value && (composing || e.isComposing || e.keyCode === 229)) return;
    if ((e.ctrlKey || e.metaKey) && e.code === 'KeyV') {
      // The computer's paste, the console's own: the Control held back for it never reaches the phone.
      heldBack = [];
      e.preventDefault();
      void pasteFromComputer();
      return;
    }
    const keycode = androidKeyCode(e.code);
    if (active.value && session) {
      // Modifiers are not sent, and characters arrive through the text area.
      heldBack = [];
      if (isModifier(e.code) || typesText(e)) return;
      if (keycode === undefined) return;
      e.preventDefault();
      flushText();
      sessionKeyDown(session, e.code, keycode, metaState(e));
      return;
    }
    if (keycode !== undefined && isModifier(e.code)) {
      e.preventDefault();
      // Held back until the next key; its own repeats change nothing meanwhile.
      if (!heldKeys.has(e.code)) {
        if (!heldBack.some((m) => m.code === e.code)) heldBack.push({ code: e.code, keycode, metastate: metaState(e) });
        return;
      }
    } else sendHeldBack();
    if (keycode === undefined) return;
    e.preventDefault();
    sendKeyDown(e.code, keycode, metaState(e));
  }

  // Only a key sent down is sent up, to the devices it went down on; any other key-up is the page's.
  function onKeyUp(e: KeyboardEvent) {
    if (!props.interactive || !inputOpen()) return;
    // A modifier pressed and let go alone: it was the phone's after all.
    if (heldBack.some((m) => m.code === e.code)) sendHeldBack();
    const held = heldKeys.get(e.code);
    if (!held) return;
    heldKeys.delete(e.code);
    e.preventDefault();
    keyUp(held, held.viaSession ? held.metastate : metaState(e));
  }

  // The viewer lost the keyboard: gathered text goes out and no key stays down.
  function onBlur() {
    flushText();
    releaseHeldKeys();
  }

  return {
    active,
    busy,
    state,
    unconfirmedText,
    stripVisible,
    stripText,
    stripTooltip,
    stripRetry,
    onStripRetry,
    copyUnconfirmed,
    imeToggle,
    closeKeyboard,
    sendTextNow,
    flushText,
    onCompositionStart,
    onCompositionEnd,
    onInput,
    onKeyDown,
    onKeyUp,
    onBlur,
    session: () => session,
    // The console restored a device's own input method after an earlier failure.
    recovered: (device: string) => session?.recovered(device),
  };
}
