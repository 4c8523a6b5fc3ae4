// A screenshot scaled to the tile that shows it. Instances answer with full-size screens (720×1280 and larger);
// an image element keeps its picture decoded at full size, and the web view's renderer uploads and caches each new
// picture whole, so a wall refreshing pictures every period filled the web process with stale full-size copies of
// screens drawn a few hundred pixels wide. Scaled down here once, a picture costs about a tenth of that.

export interface PictureBox {
  width: number;
  height: number;
}

// The device pixels a tile's picture area covers; null before the tile is laid out.
export function pictureBox(el: Element | null): PictureBox | null {
  if (!el) return null;
  const scale = typeof window !== 'undefined' && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
  const width = Math.ceil(el.clientWidth * scale);
  const height = Math.ceil(el.clientHeight * scale);
  return width > 0 && height > 0 ? { width, height } : null;
}

// The width a picture is scaled to: fitted inside the box ("contain") a picture is never drawn wider than the
// box, whatever its shape, so scaling to the box's width keeps every shown pixel.
export const fittedWidth = (box: PictureBox): number => box.width;

const canScale = () => typeof createImageBitmap === 'function' && typeof OffscreenCanvas === 'function';

// The picture as a JPEG at the box's width, or the picture itself when it cannot be scaled here (no box yet, an
// engine without the means, a picture that does not decode): the tile shows what it got either way.
export async function fitPicture(blob: Blob, box: PictureBox | null): Promise<Blob> {
  if (!box || !canScale()) return blob;
  let bitmap: ImageBitmap | null = null;
  try {
    bitmap = await createImageBitmap(blob, { resizeWidth: fittedWidth(box), resizeQuality: 'medium' });
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d');
    if (!context) return blob;
    context.drawImage(bitmap, 0, 0);
    return await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.9 });
  } catch {
    return blob;
  } finally {
    bitmap?.close();
  }
}
