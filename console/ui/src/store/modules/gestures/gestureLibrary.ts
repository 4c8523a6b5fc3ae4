// The console's gesture library and the built-in presets.
import { invoke } from '../../../api/desktop';
import type { Gesture, Macro } from './gestureMacro';

export interface LibraryRow {
  id: string;
  name: string;
  source: string;
  payloadJson: string;
  sourceDevice: string;
  useCount: number;
  lastUsedAt: number | null;
  createdAt: number;
  updatedAt: number;
}

export interface LibraryEntry {
  macro: Macro;
  useCount: number;
}

// Rows whose payload holds gestures, as macros with the row's id and name; a failed read is an empty library.
export async function loadLibrary(): Promise<LibraryEntry[]> {
  let rows: LibraryRow[];
  try {
    rows = (await invoke<LibraryRow[]>('rpa_gesture_list')) ?? [];
  } catch {
    return [];
  }
  const out: LibraryEntry[] = [];
  for (const row of rows) {
    try {
      const m = JSON.parse(row.payloadJson) as Macro;
      if (!Array.isArray(m?.gestures) || !m.gestures.length) continue;
      out.push({ macro: { ...m, id: row.id, name: row.name, gapsMs: m.gapsMs ?? [] }, useCount: row.useCount || 0 });
    } catch {
      // an unreadable row is skipped
    }
  }
  return out;
}

export const createGesture = (name: string, macro: Macro) =>
  invoke<string>('rpa_gesture_create', { name, payloadJson: JSON.stringify(macro), sourceDevice: macro.recordedFrom?.deviceKey ?? '' });
export const renameGesture = (id: string, name: string) => invoke('rpa_gesture_rename', { id, name });
export const deleteGesture = (id: string) => invoke('rpa_gesture_delete', { id });
export const markGestureUsed = (id: string) => invoke('rpa_gesture_mark_used', { id });

const swipe = (from: [number, number], to: [number, number], ms: number): Gesture => ({
  kind: 'swipe',
  points: [{ nx: from[0], ny: from[1], t: 0 }, { nx: to[0], ny: to[1], t: ms }],
  durationMs: ms,
  deviation: 0,
});
const at = (kind: 'tap' | 'long_press', x: number, y: number, ms: number): Gesture => ({ kind, points: [{ nx: x, ny: y, t: 0 }], durationMs: ms });

export interface Preset extends Macro {
  hint: string;
  writesData?: boolean;
}

const preset = (id: string, name: string, gestures: Gesture[], hint: string, gapsMs: [number, number][] = [], writesData = false): Preset => ({
  id,
  name,
  source: 'preset',
  gestures,
  gapsMs,
  hint,
  writesData,
});

export const PRESETS: Preset[] = [
  preset('preset_swipe_up', '上滑（刷视频）', [swipe([0.5, 0.8], [0.5, 0.22], 420)], '最常用：刷抖音/快手/视频号那条"从下往上"'),
  preset('preset_swipe_down', '下滑（回上一条）', [swipe([0.5, 0.22], [0.5, 0.8], 420)], '回上一条 / 打开评论后回看'),
  preset('preset_tap', '单击（画面中部）', [at('tap', 0.5, 0.5, 90)], '点一下画面中部（暂停、进详情页）'),
  preset('preset_double_tap_like', '双击点赞', [at('tap', 0.92, 0.475, 90), at('tap', 0.92, 0.475, 90)], '右侧点赞双击 —— 会真的点赞，用前先试放', [[120, 220]], true),
  preset('preset_long_press', '长按（画面中部）', [at('long_press', 0.5, 0.5, 700)], '按住不放（弹菜单 / 倍速）'),
];
