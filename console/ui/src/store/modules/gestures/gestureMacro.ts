// Gestures as the recorder keeps them: points in fractions of the portrait frame, strokes classified as a tap,
// a straight swipe or a curved path.
export type GestureKind = 'tap' | 'long_press' | 'swipe' | 'path';

export interface NormPoint {
  nx: number;
  ny: number;
  t: number;
}

export interface Gesture {
  kind: GestureKind;
  points: NormPoint[];
  durationMs: number;
  deviation?: number;
}

export interface Macro {
  id: string;
  name: string;
  source: 'macro' | 'preset';
  gestures: Gesture[];
  gapsMs: [number, number][];
  recordedFrom?: { deviceKey: string; videoW: number; videoH: number };
}

// Distances are measured with x scaled to a portrait 9:16 frame.
const ASPECT = 9 / 16;
const DIAGONAL = Math.sqrt(1 + (1 / ASPECT) ** 2);
const THIN_STEP = 0.004 * DIAGONAL;
const TAP_EXTENT = 0.04;
const TAP_MS = 400;
const SWIPE_DEVIATION = 0.03;

const scaledDistance = (p: NormPoint, q: NormPoint) => Math.hypot((p.nx - q.nx) * ASPECT, p.ny - q.ny);

// Distance of p from the line through a and b, in the space given by sx (x scale).
function lineDistance(p: NormPoint, a: NormPoint, b: NormPoint, sx: number): number {
  const dx = (b.nx - a.nx) * sx;
  const dy = b.ny - a.ny;
  const len = Math.hypot(dx, dy);
  if (len === 0) return Math.hypot((p.nx - a.nx) * sx, p.ny - a.ny);
  return Math.abs(dx * (p.ny - a.ny) - dy * (p.nx - a.nx) * sx) / len;
}

function thinStroke(points: NormPoint[]): NormPoint[] {
  if (points.length === 0) return [];
  const kept = [points[0]];
  for (let i = 1; i < points.length; i += 1) {
    const p = points[i];
    if (i === points.length - 1 || scaledDistance(p, kept[kept.length - 1]) >= THIN_STEP) kept.push(p);
  }
  return kept;
}

function strokeDeviation(kept: NormPoint[]): number {
  if (kept.length < 3) return 0;
  const a = kept[0];
  const b = kept[kept.length - 1];
  if (a.nx === b.nx && a.ny === b.ny) return 0;
  let worst = 0;
  for (let i = 1; i < kept.length - 1; i += 1) worst = Math.max(worst, lineDistance(kept[i], a, b, ASPECT));
  return worst / DIAGONAL;
}

export function classifyStroke(points: NormPoint[], durationMs: number): Gesture {
  const kept = thinStroke(points);
  const deviation = strokeDeviation(kept);
  const ys = kept.map((p) => p.ny);
  const extent = kept.length < 2 ? 0 : Math.max(...ys) - Math.min(...ys);
  const first = kept[0] ?? { nx: 0, ny: 0, t: 0 };
  if (extent < TAP_EXTENT && durationMs < TAP_MS) return { kind: 'tap', points: [{ ...first, t: 0 }], durationMs, deviation };
  if (deviation <= SWIPE_DEVIATION) {
    const last = kept[kept.length - 1];
    return { kind: 'swipe', points: [{ ...first, t: 0 }, { ...last, t: durationMs }], durationMs, deviation };
  }
  return { kind: 'path', points: kept.map((p) => ({ ...p })), durationMs, deviation };
}

// At most n points of a path for replay: the ends, the point farthest from the chord, and points at even
// steps of the path's length.
export function thinPath(points: NormPoint[], n = 8): NormPoint[] {
  if (points.length <= n || n < 3) return points;
  const cumulative = [0];
  for (let i = 1; i < points.length; i += 1) {
    cumulative.push(cumulative[i - 1] + Math.hypot(points[i].nx - points[i - 1].nx, points[i].ny - points[i - 1].ny));
  }
  const total = cumulative[cumulative.length - 1];
  const last = points.length - 1;
  if (total === 0) return [points[0], points[last]];
  const kept = new Set([0, last]);
  let far = -1;
  let farDistance = 0;
  for (let i = 1; i < last; i += 1) {
    const d = lineDistance(points[i], points[0], points[last], 1);
    if (d > farDistance) {
      farDistance = d;
      far = i;
    }
  }
  if (far > 0) kept.add(far);
  for (let k = 1; k <= n - 2 && kept.size < n; k += 1) {
    const reach = (total * k) / (n - 1);
    const index = cumulative.findIndex((c) => c >= reach);
    if (index >= 0) kept.add(index);
  }
  return [...kept].sort((a, b) => a - b).map((i) => points[i]);
}

export const hasTaps = (m: Pick<Macro, 'gestures'>): boolean => m.gestures.some((g) => g.kind === 'tap' || g.kind === 'long_press');
