// Rounds of a gesture loop: each round replays the macro with human-like variation (points moved, durations
// scaled, curved paths waved) and sampled pauses, in pixels of one screen or in fractions for the console.
import { thinPath, type Gesture, type GestureKind, type Macro } from './gestureMacro';
import { uniform } from './random';

export type Strength = 'light' | 'std' | 'high';

export interface LoopOptions {
  intervalMs: [number, number];
  strength: Strength;
  human: boolean;
  maxRounds: number;
  maxDurationMs: number;
  longPause: boolean;
  wakeScreen: boolean;
  openApp: string;
}

interface Range {
  min: number;
  max: number;
}

interface StrengthTable {
  startRadius: number;
  endRadius: number;
  durationScale: Range;
  pauseChance: number;
  pauseMs: Range;
  hesitationMs: Range;
  pathNoise: number;
  gapSpread: number;
}

export const STRENGTHS: Record<Strength, StrengthTable> = {
  light: { startRadius: 0.015, endRadius: 0.02, durationScale: { min: 0.95, max: 1.05 }, pauseChance: 0.02, pauseMs: { min: 5000, max: 12000 }, hesitationMs: { min: 50, max: 150 }, pathNoise: 0, gapSpread: 0.2 },
  std: { startRadius: 0.03, endRadius: 0.04, durationScale: { min: 0.85, max: 1.2 }, pauseChance: 0.04, pauseMs: { min: 8000, max: 20000 }, hesitationMs: { min: 100, max: 400 }, pathNoise: 0.006, gapSpread: 0.4 },
  high: { startRadius: 0.06, endRadius: 0.08, durationScale: { min: 0.7, max: 1.35 }, pauseChance: 0.06, pauseMs: { min: 10000, max: 30000 }, hesitationMs: { min: 200, max: 800 }, pathNoise: 0.015, gapSpread: 0.6 },
};

export const DEFAULT_OPTIONS: LoopOptions = {
  intervalMs: [6000, 12000],
  strength: 'std',
  human: true,
  maxRounds: 30,
  maxDurationMs: 0,
  longPause: true,
  wakeScreen: true,
  openApp: '',
};

export const MIN_INTERVAL_MS = 3000;

export function normaliseInterval(interval: readonly number[]): [number, number] {
  const min = Math.max(MIN_INTERVAL_MS, Math.round(Number(interval[0]) || 0));
  return [min, Math.max(min, Math.round(Number(interval[1]) || 0))];
}

export function normaliseOptions(o: Partial<LoopOptions> = {}): LoopOptions {
  const out: LoopOptions = { ...DEFAULT_OPTIONS, ...o };
  if (!STRENGTHS[out.strength]) out.strength = 'std';
  out.intervalMs = normaliseInterval(Array.isArray(o.intervalMs) ? o.intervalMs : DEFAULT_OPTIONS.intervalMs);
  return out;
}

const between = (r: Range) => r.min + (r.max - r.min) * uniform();

export const sampleRange = (r: Range, human: boolean): number => (human ? Math.round(between(r)) : Math.round((r.min + r.max) / 2));

export const scaleDuration = (ms: number, r: Range, human: boolean): number =>
  Math.max(50, Math.round(ms * (human ? between(r) : (r.min + r.max) / 2)));

export function jitterPoint(x: number, y: number, radius: number, human: boolean): { x: number; y: number } {
  if (!human || !(radius > 0)) return { x: Math.round(x), y: Math.round(y) };
  const d = Math.sqrt(uniform()) * radius;
  const a = uniform() * 2 * Math.PI;
  return { x: Math.round(x + Math.cos(a) * d), y: Math.round(y + Math.sin(a) * d) };
}

export interface PlannedPoint {
  x?: number;
  y?: number;
  nx?: number;
  ny?: number;
  t: number;
}

export interface PlannedGesture {
  kind: GestureKind;
  points: PlannedPoint[];
  durationMs: number;
}

export interface PlannedRound {
  index: number;
  hesitationMs: number;
  intervalMs: number;
  longPauseMs: number;
  gestures: PlannedGesture[];
  gapMs: number[];
}

export interface Screen {
  width: number;
  height: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const clamp01 = (v: number) => clamp(v, 0, 1);
const round4 = (v: number) => Math.round(clamp01(v) * 10000) / 10000;

function varyGesture(g: Gesture, o: LoopOptions, screen: Screen, normalised: boolean): PlannedGesture {
  const s = STRENGTHS[o.strength];
  const { width: W, height: H } = screen;
  const d = clamp(scaleDuration(g.durationMs, s.durationScale, o.human), 150, 1500);
  const u = g.durationMs > 0 ? d / g.durationMs : 1;
  const move = (p: { nx: number; ny: number }, radius: number) => {
    const j = jitterPoint(p.nx * W, p.ny * H, radius * H, o.human);
    return { fx: clamp01(j.x / W), fy: clamp01(j.y / H) };
  };
  const out = (f: { fx: number; fy: number }, t: number): PlannedPoint =>
    normalised
      ? { nx: round4(f.fx), ny: round4(f.fy), t }
      : { x: Math.min(W - 1, Math.max(0, Math.round(f.fx * W))), y: Math.min(H - 1, Math.max(0, Math.round(f.fy * H))), t };
  const pts = g.points;
  if (g.kind === 'tap' || g.kind === 'long_press') {
    return { kind: g.kind, points: pts.length ? [out(move(pts[0], s.startRadius), 0)] : [], durationMs: d };
  }
  if (g.kind === 'swipe' || pts.length < 3) {
    if (!pts.length) return { kind: 'swipe', points: [], durationMs: d };
    return { kind: 'swipe', points: [out(move(pts[0], s.startRadius), 0), out(move(pts[pts.length - 1], s.endRadius), d)], durationMs: d };
  }
  const thin = thinPath(pts, 8);
  const last = thin.length - 1;
  const moved = thin.map((p, i) => ({ f: move(p, i === 0 ? s.startRadius : i === last ? s.endRadius : s.startRadius / 2), t: Math.round(p.t * u) }));
  let planned = moved.map((m) => out(m.f, m.t));
  if (o.human && s.pathNoise > 0 && thin.length >= 3) planned = wave(moved, W, H, s.pathNoise, normalised);
  planned[0].t = 0;
  planned[last].t = d;
  return { kind: 'path', points: planned, durationMs: d };
}

// A gentle wave across the inner points of a path, along each point's normal, fading out at both ends.
function wave(moved: { f: { fx: number; fy: number }; t: number }[], W: number, H: number, noise: number, normalised: boolean): PlannedPoint[] {
  const px = moved.map((m) => ({ x: Math.min(W - 1, Math.max(0, Math.round(m.f.fx * W))), y: Math.min(H - 1, Math.max(0, Math.round(m.f.fy * H))) }));
  const amplitude = noise * W;
  const phase = uniform() * 2 * Math.PI;
  const cycles = 1 + 1.5 * uniform();
  const n = px.length - 1;
  const waved = px.map((p) => ({ ...p }));
  for (let i = 1; i < n; i += 1) {
    const g = i / n;
    const dx = px[i + 1].x - px[i - 1].x;
    const dy = px[i + 1].y - px[i - 1].y;
    const len = Math.hypot(dx, dy);
    if (len === 0) continue;
    const offset = Math.sin(phase + g * cycles * 2 * Math.PI) * amplitude * Math.sin(Math.PI * g);
    waved[i] = {
      x: clamp(Math.round(px[i].x + (-dy / len) * offset), 0, W - 1),
      y: clamp(Math.round(px[i].y + (dx / len) * offset), 0, H - 1),
    };
  }
  return waved.map((p, i) => (normalised ? { nx: round4(p.x / W), ny: round4(p.y / H), t: moved[i].t } : { x: p.x, y: p.y, t: moved[i].t }));
}

export function planRound(macro: Pick<Macro, 'gestures' | 'gapsMs'>, options: Partial<LoopOptions>, screen: Screen, index: number, normalised = false): PlannedRound {
  return planWith(macro, normaliseOptions(options), screen, index, normalised);
}

// Plans with options already normalised, so that many rounds in a row normalise them only once.
function planWith(macro: Pick<Macro, 'gestures' | 'gapsMs'>, o: LoopOptions, screen: Screen, index: number, normalised: boolean): PlannedRound {
  const s = STRENGTHS[o.strength];
  const gestures = macro.gestures.map((g) => varyGesture(g, o, screen, normalised));
  const gapMs = (macro.gapsMs ?? []).map(([a, b]) => {
    const m = (a + b) / 2;
    return Math.max(0, sampleRange({ min: m * (1 - s.gapSpread), max: m * (1 + s.gapSpread) }, o.human));
  });
  const hesitationMs = sampleRange(s.hesitationMs, o.human);
  const intervalMs = Math.max(MIN_INTERVAL_MS, sampleRange({ min: o.intervalMs[0], max: o.intervalMs[1] }, o.human));
  const longPauseMs = o.longPause && o.human && uniform() < s.pauseChance ? sampleRange(s.pauseMs, true) : 0;
  return { index, hesitationMs, intervalMs, longPauseMs, gestures, gapMs };
}

export const HOST_SCREEN: Screen = { width: 1080, height: 1920 };

export const hostRound = (macro: Pick<Macro, 'gestures' | 'gapsMs'>, options: Partial<LoopOptions>, index: number): PlannedRound =>
  planRound(macro, options, HOST_SCREEN, index, true);

// `count` console rounds from index `first` on, the options normalised once for all of them.
export function hostRounds(macro: Pick<Macro, 'gestures' | 'gapsMs'>, options: Partial<LoopOptions>, first: number, count: number): PlannedRound[] {
  const o = normaliseOptions(options);
  const out: PlannedRound[] = new Array(Math.max(0, count));
  for (let i = 0; i < out.length; i += 1) out[i] = planWith(macro, o, HOST_SCREEN, first + i, true);
  return out;
}

export function roundSummary(r: PlannedRound): string {
  const parts = [`起手 ${r.hesitationMs}ms`];
  const first = r.gestures[0];
  parts.push(first ? `${first.kind} ${first.durationMs}ms` : '无手势');
  if (r.gestures.length > 1) parts.push(`共 ${r.gestures.length} 个手势`);
  parts.push(`间隔 ${(r.intervalMs / 1000).toFixed(1)}s`);
  if (r.longPauseMs > 0) parts.push(`长停顿 +${(r.longPauseMs / 1000).toFixed(1)}s`);
  return parts.join(' · ');
}

// The payload stored with a console run: enough to continue it later with the same gesture and rhythm.
export interface RunPayload {
  v: 1;
  macro: Macro;
  options: LoopOptions;
  baselines: Record<string, number>;
  resumedFrom?: string;
}

export function encodePayload(macro: Macro, options: LoopOptions, baselines: Record<string, number> = {}, resumedFrom?: string | null): string {
  const p: RunPayload = { v: 1, macro, options, baselines };
  if (resumedFrom) p.resumedFrom = resumedFrom;
  return JSON.stringify(p);
}

export function decodePayload(json: string | null | undefined): RunPayload | null {
  if (!json) return null;
  let p: Partial<RunPayload>;
  try {
    p = JSON.parse(json);
  } catch {
    return null;
  }
  if (!p || p.v !== 1 || !p.macro || !Array.isArray(p.macro.gestures) || !p.macro.gestures.length) return null;
  const baselines: Record<string, number> = {};
  for (const [k, v] of Object.entries(p.baselines ?? {})) if (Number.isFinite(Number(v))) baselines[k] = Math.max(0, Number(v));
  return { v: 1, macro: p.macro, options: normaliseOptions(p.options ?? {}), baselines, ...(p.resumedFrom ? { resumedFrom: p.resumedFrom } : {}) };
}
