// The payment code of an order: the vendor's Base64 PNG shown as it is, any other text drawn as a QR code here.
// Nothing is fetched and nothing is inserted as markup.
import QRCode from 'qrcode';

const PNG_PREFIX = 'data:image/png;base64,';
const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

// The data URL of a Base64 PNG (optionally already a PNG data URL), or null when the text is not one.
export function pngDataUrl(text: string): string | null {
  const body = (text.startsWith(PNG_PREFIX) ? text.slice(PNG_PREFIX.length) : text).replace(/\s+/g, '');
  if (body.length < 12 || !/^[A-Za-z0-9+/]+={0,2}$/.test(body)) return null;
  let head: string;
  try {
    head = atob(body.slice(0, 12));
  } catch {
    return null;
  }
  for (let i = 0; i < PNG_SIGNATURE.length; i += 1) if (head.charCodeAt(i) !== PNG_SIGNATURE[i]) return null;
  return PNG_PREFIX + body;
}

// The image to show for the order's code; null (keep the spinner) for an empty code.
export async function paymentImage(qrcode: string | null | undefined): Promise<string | null> {
  const text = qrcode ?? '';
  if (!text) return null;
  return pngDataUrl(text) ?? QRCode.toDataURL(text, { errorCorrectionLevel: 'M', margin: 2, width: 240 });
}
