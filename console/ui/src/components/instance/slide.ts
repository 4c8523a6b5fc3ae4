// The slide-to-confirm rule: the handle travels the track minus its own width; a release at 98 % confirms.
export const HANDLE_PX = 44;
export const CONFIRM_AT = 0.98;
export const RESET_MS = 700;

export const slideFraction = (travelPx: number, trackPx: number) => {
  const room = trackPx - HANDLE_PX;
  if (!(room > 0)) return 0;
  return Math.min(1, Math.max(0, travelPx / room));
};
export const confirmsAt = (fraction: number) => fraction >= CONFIRM_AT;
