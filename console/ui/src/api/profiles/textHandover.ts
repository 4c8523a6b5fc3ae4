// How the code editor hands its text to the dialog. Reading a document out as one string costs tens of ms at a
// few MB, and the dialog checks (parses) every text it is handed: a large document is handed over once typing
// pauses, a small one at once. `flush` hands over a pending change before an action reads the text.
export const LARGE_TEXT = 256 * 1024;
export const QUIET_MS = 250;

export interface TextHandover {
  /** The document changed; `length` is its new length. */
  changed: (length: number) => void;
  /** Hands over a pending change now. */
  flush: () => void;
  /** Drops a pending change (the text was replaced from outside). */
  cancel: () => void;
  /** Whether `text` is what was handed over last, with nothing pending since. */
  isLast: (text: string) => boolean;
}

export function textHandover(read: () => string, emit: (text: string) => void, largeAt = LARGE_TEXT, quietMs = QUIET_MS): TextHandover {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let last: string | null = null;
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const send = () => {
    cancel();
    last = read();
    emit(last);
  };
  return {
    changed: (length) => {
      if (length < largeAt) return send();
      cancel();
      timer = setTimeout(send, quietMs);
    },
    flush: () => {
      if (timer !== null) send();
    },
    cancel,
    isLast: (text) => timer === null && text === last,
  };
}
