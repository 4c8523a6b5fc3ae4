// The in-page viewer's display width: the stored size clamped to 240…800, then to what fits twice in the window.
export const DEVICE_SIZE_KEY = 'lastDeviceSize';

export function storedDeviceSize(raw: string | null): number {
  const n = Number(raw);
  if (raw === null || raw === '' || !Number.isFinite(n) || n <= 0) return 400;
  return Math.min(800, Math.max(240, n));
}

export function fittedDeviceSize(stored: number, windowHeight: number, zoom = 1): number {
  const room = Math.max(240, Math.floor((windowHeight / (zoom || 1) - 170) / 2));
  return Math.min(stored, 240 + 16 * Math.floor((room - 240) / 16));
}
