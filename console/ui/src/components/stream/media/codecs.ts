// Small helpers shared by the video decoder and the audio player.
export const errMessage = (e: unknown): string => (e instanceof Error ? e.message : String(e));

// Closes a WebCodecs decoder that may already be closed (an error closes it by itself).
export function closeCodec(d: { state: string; close(): void } | null): void {
  if (!d || d.state === 'closed') return;
  try {
    d.close();
  } catch {
    // closed meanwhile
  }
}
