// The control window's size for a video size: the picture at the body's width, no taller than 90 % of the
// screen (or the placement's height), plus the header, footer and docked toolbar.
export interface SizingInput {
  videoWidth: number;
  videoHeight: number;
  rotation: number;
  bodyWidth: number;
  bodyHeight: number;
  headerHeight: number;
  footerHeight: number;
  toolbarWidth: number;
  availableHeight?: number;
  fitH: number;
}

export function controlWindowSize(s: SizingInput): { width: number; height: number } {
  const chrome = s.headerHeight + s.footerHeight;
  const available = s.availableHeight && s.availableHeight > 0 ? s.availableHeight : s.bodyHeight + chrome;
  const maxHeight = Math.round(s.fitH > 0 ? Math.min(0.9 * available, s.fitH) : 0.9 * available);
  const [vw, vh] = s.rotation % 180 === 90 ? [s.videoHeight, s.videoWidth] : [s.videoWidth, s.videoHeight];
  const minWidth = Math.max(1, 320 - s.toolbarWidth);
  let w = Math.max(Math.round(s.bodyWidth), minWidth);
  let h = Math.round((w * vh) / vw) + chrome;
  if (h > maxHeight && maxHeight > chrome) {
    w = Math.max(minWidth, Math.floor((w * (maxHeight - chrome)) / (h - chrome)));
    h = Math.round((w * vh) / vw) + chrome;
  }
  const height = Math.min(Math.max(h, 200), Math.max(200, maxHeight));
  return { width: w + s.toolbarWidth, height };
}

// The picture area: the (rotated) video fitted into the body at the largest scale.
export function pictureArea(
  videoWidth: number,
  videoHeight: number,
  rotation: number,
  body: { width: number; height: number } | null,
): { width: number; height: number } | null {
  if (!body) return null;
  if (!videoWidth || !videoHeight) return body;
  const [vw, vh] = rotation % 180 === 90 ? [videoHeight, videoWidth] : [videoWidth, videoHeight];
  const scale = Math.min(body.width / vw, body.height / vh);
  return { width: Math.round(vw * scale), height: Math.round(vh * scale) };
}
