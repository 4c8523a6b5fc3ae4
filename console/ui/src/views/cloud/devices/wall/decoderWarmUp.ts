// The web view's first look at its video decoders (which chunk form they take) holds the page's thread while it
// loads its media plugins: half a second, seconds on a busy machine. Taken when the live preview is switched on,
// it held back every tile's socket and first picture by as much. A wall with running instances takes that look
// once, a moment after they are listed and while nothing is live yet; the tiles then find the answer waiting.
export const DECODER_WARM_DELAY_MS = 3000;

export interface DecoderWarmUp {
  // Called with each new instance listing: whether any instance on the listed boxes runs.
  note(anyRunning: boolean): void;
  stop(): void;
}

export function decoderWarmUp(probe: () => unknown, canDecode: () => boolean, delayMs = DECODER_WARM_DELAY_MS): DecoderWarmUp {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let done = false;
  return {
    note(anyRunning) {
      if (done || timer || !anyRunning || !canDecode()) return;
      timer = setTimeout(() => {
        timer = null;
        done = true;
        void probe();
      }, delayMs);
    },
    stop() {
      if (timer) clearTimeout(timer);
      timer = null;
    },
  };
}
