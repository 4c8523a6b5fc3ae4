// The canvas follows its element: at most twice the CSS size (device pixel ratio capped at 2), never larger
// than the frame; the frame's own size while the element is narrower than 8 CSS pixels.
export function canvasSize(
  elementWidth: number,
  devicePixelRatio: number,
  frameWidth: number,
  frameHeight: number,
): { width: number; height: number } {
  if (!(elementWidth >= 8) || frameWidth <= 0 || frameHeight <= 0) return { width: frameWidth, height: frameHeight };
  const r = Math.min(devicePixelRatio || 1, 2);
  const width = Math.max(8, Math.round(elementWidth * r));
  const height = Math.max(8, Math.round((width * frameHeight) / frameWidth));
  return { width: Math.min(width, frameWidth), height: Math.min(height, frameHeight) };
}
