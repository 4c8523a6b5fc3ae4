// The page-wide gesture recorder: every live viewer feeds it each control message it sends; only while armed
// for that viewer's device does it turn touches into gestures.
import { reactive } from 'vue';
import { classifyStroke, type Gesture, type Macro, type NormPoint } from './gestureMacro';
import { recorderSummary } from './gestureTexts';

export const MAX_GESTURES = 12;
export const MAX_POINTS = 300;
const MIN_STEP_MS = 8;
const MAX_PAUSE_MS = 8000;
const ACTION_DOWN = 0;
const ACTION_UP = 1;
const ACTION_MOVE = 2;

export const NOTHING_RECORDED = '还没录到任何手势';
export const UNNAMED = '未命名手势';

export interface RecorderState {
  armed: boolean;
  deviceKey: string;
  deviceLabel: string;
  gestures: Gesture[];
  pauses: [number, number][];
  live: boolean;
  livePoints: NormPoint[];
  startedAt: number;
  multiTouch: boolean;
  nonTouch: boolean;
  truncated: boolean;
  // A touch came from a frame wider than high: recording takes portrait frames only, as all replay is portrait.
  landscape: boolean;
  firstTime: boolean;
  videoW: number;
  videoH: number;
  readyKeys: Record<string, boolean>;
}

interface OpenStroke {
  pointerId: number;
  startAt: number;
  points: NormPoint[];
}

export interface FeedMessage {
  deviceKey: string;
  deviceLabel?: string;
  at: number;
  payload: Record<string, unknown> | null | undefined;
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

export function createRecorder(clockNow: () => number = () => performance.now()) {
  const state = reactive<RecorderState>({
    armed: false,
    deviceKey: '',
    deviceLabel: '',
    gestures: [],
    pauses: [],
    live: false,
    livePoints: [],
    startedAt: 0,
    multiTouch: false,
    nonTouch: false,
    truncated: false,
    landscape: false,
    firstTime: true,
    videoW: 0,
    videoH: 0,
    readyKeys: {},
  });
  // The open stroke and the end of the last gesture stay outside the reactive state: feed runs per message.
  let open: OpenStroke | null = null;
  let lastEnd = 0;
  // The armed device's key outside the reactive state: viewers ask it before every message they send.
  let armedKey = '';

  function clear(): void {
    open = null;
    lastEnd = 0;
    Object.assign(state, { gestures: [], pauses: [], live: false, livePoints: [], multiTouch: false, nonTouch: false, truncated: false, landscape: false });
  }

  function finishStroke(): void {
    const s = open;
    open = null;
    state.live = false;
    state.livePoints = [];
    if (!s || !s.points.length) return;
    const duration = s.points[s.points.length - 1].t;
    const g = classifyStroke(s.points, duration);
    // After an undo the end of the last gesture is unknown: its pause is stored as 0, so that every gesture
    // after the first keeps exactly one pause before it.
    if (state.gestures.length > 0) {
      const pause = lastEnd > 0 ? Math.min(MAX_PAUSE_MS, Math.max(0, s.startAt - lastEnd)) : 0;
      state.pauses.push([pause, pause]);
    }
    state.gestures.push(g);
    lastEnd = s.startAt + duration;
    state.nonTouch = false;
    if (state.gestures.length > MAX_GESTURES) {
      state.gestures.shift();
      state.pauses.shift();
    }
  }

  function start(o: { deviceKey: string; deviceLabel?: string; firstTime?: boolean; videoW?: number; videoH?: number }): void {
    clear();
    state.armed = true;
    armedKey = o.deviceKey;
    state.deviceKey = o.deviceKey;
    state.deviceLabel = o.deviceLabel || o.deviceKey;
    state.startedAt = clockNow();
    state.videoW = o.videoW ?? 0;
    state.videoH = o.videoH ?? 0;
    if (o.firstTime !== undefined) state.firstTime = o.firstTime;
  }

  function feed(m: FeedMessage): void {
    if (!armedKey || m.deviceKey !== armedKey) return;
    const p = m.payload;
    if (!p) return;
    if (p.op !== 'touch') {
      if (p.op === 'scroll' || p.op === 'key') state.nonTouch = true;
      return;
    }
    const action = Number(p.action);
    const x = Number(p.x);
    const y = Number(p.y);
    if (!Number.isFinite(action) || !Number.isFinite(x) || !Number.isFinite(y)) return;
    const width = Number(p.screenWidth) || state.videoW;
    const height = Number(p.screenHeight) || state.videoH;
    if (!(width > 0) || !(height > 0)) return;
    if (!state.videoW) {
      state.videoW = width;
      state.videoH = height;
    }
    const pointerId = Number.isFinite(Number(p.pointerId)) ? Number(p.pointerId) : 0;
    if (action === ACTION_DOWN) {
      if (open) finishStroke();
      if (width > height) {
        state.landscape = true;
        return;
      }
      const first = { nx: clamp01(x / width), ny: clamp01(y / height), t: 0 };
      open = { pointerId, startAt: m.at, points: [first] };
      state.live = true;
      state.livePoints = [first];
      return;
    }
    if (!open) return;
    if (pointerId !== open.pointerId) {
      if (action === ACTION_MOVE || action === ACTION_UP) state.multiTouch = true;
      return;
    }
    const t = Math.max(0, Math.round(m.at - open.startAt));
    const point = { nx: clamp01(x / width), ny: clamp01(y / height), t };
    if (action === ACTION_MOVE) {
      if (t < open.points[open.points.length - 1].t + MIN_STEP_MS) return;
      if (open.points.length >= MAX_POINTS) {
        state.truncated = true;
        return;
      }
      open.points.push(point);
      state.livePoints.push(point);
    } else if (action === ACTION_UP) {
      open.points.push(point);
      finishStroke();
    }
  }

  function undo(): void {
    state.gestures.pop();
    state.pauses.pop();
    lastEnd = 0;
  }

  function discard(): void {
    clear();
    state.armed = false;
    armedKey = '';
    state.deviceKey = '';
    state.deviceLabel = '';
  }

  function stop(): void {
    if (open) finishStroke();
    state.armed = false;
    armedKey = '';
  }

  function finish(name: string): Macro {
    if (!state.gestures.length) throw new Error(NOTHING_RECORDED);
    return {
      id: 'macro_' + Date.now().toString(36),
      name: name.trim() || UNNAMED,
      source: 'macro',
      gestures: state.gestures.map((g) => ({ ...g, points: g.points.map((p) => ({ ...p })) })),
      gapsMs: state.pauses.map(([a, b]) => [a, b] as [number, number]),
      recordedFrom: { deviceKey: state.deviceKey, videoW: state.videoW, videoH: state.videoH },
    };
  }

  function noteReady(deviceKey: string, ready = true): void {
    if (state.readyKeys[deviceKey] === ready) return;
    state.readyKeys[deviceKey] = ready;
  }

  return {
    state,
    start,
    feed,
    listening: (deviceKey: string) => armedKey !== '' && deviceKey === armedKey,
    undo,
    discard,
    stop,
    finish,
    summary: () => recorderSummary(state.gestures),
    noteReady,
    sourceReady: () => !!state.readyKeys[state.deviceKey],
  };
}

// The page's one recorder, fed by every live viewer.
export const gestureRecorder = createRecorder();
