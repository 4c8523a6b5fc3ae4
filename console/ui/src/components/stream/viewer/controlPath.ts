// The send path of control messages: pending typed text first, the group's targets added, queued behind the
// keyboard session's work while it is on (so nothing overtakes typed text), counted, and fed to the gesture
// recorder. While the input is closed (a locked console) only the stream's own requests pass.
import type { ComputedRef } from 'vue';
import { gestureRecorder } from '../../../store/modules/gestures/gestureRecorder';
import type { KeyboardSession } from '../KeyboardSession';
import type { StreamSocket } from '../StreamSocket';
import { traceMark } from '../trace';
import type { ViewerProps } from './props';
import type { BoxWrite } from './rtspChannel';

const CTRL_TRACE_MS = 5000;
// Messages that shape the stream rather than act on the instance.
const STREAM_OPS = new Set(['resize']);

export interface ControlPathDeps {
  props: ViewerProps;
  key: ComputedRef<string>;
  socket: () => StreamSocket | null;
  inputOpen: () => boolean;
  groupTargets: () => string[] | undefined;
  keyboard: { flushText: () => void; session: () => KeyboardSession | null };
  writeBox: (message: Record<string, unknown>, targets: string[] | undefined) => BoxWrite;
}

export function useControlPath({ props, key, socket, inputOpen, groupTargets, keyboard, writeBox }: ControlPathDeps) {
  let sent = 0;
  let lost = 0;
  let lossTraced = false;
  let lastCtrlTrace = 0;

  function flushCtrlTrace(force = false) {
    const now = Date.now();
    if (!force && now - lastCtrlTrace < CTRL_TRACE_MS) return;
    if (sent === 0 && lost === 0) return;
    lastCtrlTrace = now;
    const targets = groupTargets();
    let info = `sent=${sent};lost=${lost};inGroup=${targets ? 1 : 0};targets=${targets?.length ?? 0}`;
    if (props.deviceLabel) info += ';label=' + props.deviceLabel.replace(/[\s;=]/g, '_');
    traceMark(key.value, 'grp_ctrl', info);
    sent = 0;
    lost = 0;
  }

  function countSend(message: Record<string, unknown>, ok: boolean) {
    if (ok) sent += 1;
    else {
      lost += 1;
      if (!lossTraced) {
        lossTraced = true;
        traceMark(key.value, 'grp_send_nows', 'op=' + String(message.op));
      }
    }
    flushCtrlTrace();
  }

  function writeMessage(message: Record<string, unknown>) {
    const targets = (message.targets as string[] | undefined) ?? groupTargets();
    if (props.engine === 'rtsp') {
      const r = writeBox(message, targets);
      if (r === 'none') sent += 1; // the box has no such message: nothing to send
      else if (r !== 'dropped') countSend(message, r);
      return;
    }
    const out = targets && targets.length ? { ...message, targets } : { ...message };
    countSend(message, !!socket()?.send(out));
  }

  function send(message: Record<string, unknown>) {
    if (!inputOpen() && !STREAM_OPS.has(String(message.op))) return;
    if (gestureRecorder.listening(key.value)) gestureRecorder.feed({ deviceKey: key.value, deviceLabel: props.deviceLabel, at: performance.now(), payload: message });
    keyboard.flushText();
    const session = keyboard.session();
    if (session && session.state.phase !== 'off') void session.control(() => writeMessage(message));
    else writeMessage(message);
  }

  return { send, flushCtrlTrace };
}
